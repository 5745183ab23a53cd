/*
 * Implements Error as a shared, immutable record of message, causes and optional typed payload,
 * whose identity is that record's address. make is the one path that builds a record; New, Wrap,
 * WrapMany and Join differ only in the message they build and the causes they keep. Is walks the
 * cause tree depth first, comparing identities.
 */
#include "base/error.h"

namespace tarnwick::base {

namespace {
// Returned by reference for a no-error Error, so Message and Causes need no storage of their own
// per call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::make(std::string message, std::vector<Error> causes, const void* type,
                  std::shared_ptr<const void> payload) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  rep->payload_type = type;
  rep->payload = std::move(payload);
  return Error(std::move(rep));
}

Error Error::New(std::string message) { return make(std::move(message), {}, nullptr, nullptr); }

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Wrap(const Error& cause, std::string_view context) {
  // Wrapping no error yields no error rather than an error around an empty cause.
  if (!cause) return {};
  std::string msg;
  // Reserves the exact length of "context: message".
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::make(std::move(msg), {cause}, nullptr, nullptr);
}

Error WrapMany(std::string message, std::vector<Error> causes) {
  // Drops no-error entries so that no cause kept is a no-error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error::make(std::move(message), std::move(causes), nullptr, nullptr);
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string msg;
  for (const Error& e : errs) {
    if (!e) continue;
    // Messages are separated by a newline only between them, none after the last.
    if (!kept.empty()) msg += '\n';
    msg += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return WrapMany(std::move(msg), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Two no-errors match each other; a no-error never matches a real error.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  // Recursion reaches every cause, so a target wrapped at any depth or in any branch of a Join is
  // found.
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace tarnwick::base
