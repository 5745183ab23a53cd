/*
 * Appends access-log entries to a file as single JSON lines and removes secrets from URLs and
 * error texts before they are logged. Write stamps a missing time and encodes the line outside the
 * lock, then writes it under the mutex until every byte is out. Close sets the descriptor to -1
 * under the same lock, so any later Write or Close fails with "file already closed".
 */
#include "config/accesslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/time.h"

namespace tarnwick::accesslog {
namespace {

// Gives a message of the form "op path: reason", using the text for the error number.
base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Each member starts with a comma because "time" is always written first, without one.
void member(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  base::AppendJSONString(out, value);
}

void memberInt(std::string& out, std::string_view name, int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

base::Result<std::unique_ptr<Logger>> Logger::Open(const std::string& path) {
  // The 0600 mode applies only when the file is created, and O_APPEND sends every write to the end
  // of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open", path, errno), "opening access log");
  return std::unique_ptr<Logger>(new Logger(fd));
}

Logger::~Logger() {
  // Closes the file only when Close has not already done so.
  if (fd_ >= 0) ::close(fd_);
}

std::string Logger::EncodeLine(const Entry& e) {
  std::string out;
  out.reserve(256);
  out += "{\"time\":\"";
  base::AppendRFC3339Nano(out, e.Time, 0);
  out += '"';
  member(out, "event", e.Event);
  if (!e.RequestID.empty()) member(out, "request_id", e.RequestID);
  member(out, "method", e.Method);
  if (!e.Path.empty()) member(out, "path", e.Path);
  if (!e.URL.empty()) member(out, "url", e.URL);
  // A status code of 0 is left out, while duration_ms and bytes are always written, even when
  // zero.
  if (e.StatusCode != 0) memberInt(out, "status_code", e.StatusCode);
  memberInt(out, "duration_ms", e.DurationMS);
  if (!e.RemoteAddr.empty()) member(out, "remote_addr", e.RemoteAddr);
  if (!e.RemoteIP.empty()) member(out, "remote_ip", e.RemoteIP);
  if (!e.UserAgent.empty()) member(out, "user_agent", e.UserAgent);
  if (!e.Client.empty()) member(out, "client", e.Client);
  if (!e.Ecosystem.empty()) member(out, "ecosystem", e.Ecosystem);
  memberInt(out, "bytes", e.Bytes);
  if (!e.Error.empty()) member(out, "error", e.Error);
  out += "}\n";
  return out;
}

base::Status Logger::Write(Entry e) {
  if (e.Time.IsZero()) e.Time = base::Now();
  std::string line = EncodeLine(e);
  // The lock covers the whole write loop, so a line split over several writes cannot interleave
  // with another Write on this Logger.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(base::Error::New("file already closed"), "writing access log");
  std::string_view rest = line;
  while (!rest.empty()) {
    // After a partial write the written bytes are dropped and the rest is retried; an interrupted
    // call is retried too.
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)), "writing access log");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(base::Error::New("file already closed"), "closing access log");
  int fd = fd_;
  // fd_ becomes -1 before close is called, so even when close fails a second Close reports the
  // file as already closed.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::Error::New(std::strerror(errno)), "closing access log");
  return base::Ok();
}

std::string URLWithoutSecrets(const base::URL* u) {
  if (!u) return {};
  base::URL c = *u;
  c.User.reset();
  c.RawQuery.clear();
  c.ForceQuery = false;
  c.Fragment.clear();
  c.RawFragment.clear();
  return c.String();
}

std::string ErrorWithoutSecrets(std::string_view errorText, const base::URL& u) {
  std::string clean = URLWithoutSecrets(&u);
  std::string out(errorText);
  // Both spellings of the URL are replaced. A spelling that is empty or already equals the clean
  // form is skipped.
  for (const std::string& secret : {u.String(), u.Redacted()}) {
    if (secret.empty() || secret == clean) continue;
    std::string next;
    size_t pos = 0;
    // The search resumes after each match, so the inserted clean text is never scanned again. For
    // example, "a S b S" becomes "a C b C".
    for (size_t hit; (hit = out.find(secret, pos)) != std::string::npos; pos = hit + secret.size()) {
      next.append(out, pos, hit - pos);
      next += clean;
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

}  // namespace tarnwick::accesslog
