/*
 * Holds helpers shared by HTTP object stores: percent-encoding, an expat-driven XML walker,
 * readers for error bodies and HEAD answers, a seekable range reader and a part-upload writer.
 * RangeReader streams one response body and, after a seek, asks its RangeOpener for a new body at
 * the new offset. PartWriter fills a buffer of BufferSize bytes and hands each full buffer to a
 * thread that calls PartUploader::PutPart. It bounds how many parts run at once by joining the
 * oldest threads. On Close it either sends everything in one PutWhole or gathers the part names in
 * order and calls Complete, calling Abort on any failure.
 */
#include "store/storage/object_http.h"

#include <expat.h>

#include <deque>
#include <thread>

#include "base/text.h"
#include "base/time.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

// Example: "a b/c" encodes to "a%20b/c" with keep_slash and to "a%20b%2Fc" without it. For '/'
// (0x2F), c >> 4 is 2 and c & 15 is 15, giving "%2F".
std::string uriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

struct XMLState {
  std::string path;
  std::string text;
  const std::function<void(std::string_view, std::string_view, bool)>* fn;
};

// Each start tag extends the path with "/name" (no leading slash at the root) and drops any text
// gathered so far. Text that comes before a child element is therefore not reported for the
// parent.
void onStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<XMLState*>(ud);
  if (!st->path.empty()) st->path.push_back('/');
  st->path.append(name);
  st->text.clear();
}

// Reports the element's text, if any, then always reports the end with empty text. After that it
// cuts the last path segment, so the path returns to the parent's.
void onEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<XMLState*>(ud);
  if (!st->text.empty()) (*st->fn)(st->path, st->text, false);
  (*st->fn)(st->path, "", true);
  st->text.clear();
  auto slash = st->path.rfind('/');
  st->path.resize(slash == std::string::npos ? 0 : slash);
}

// Expat may deliver one element's text in several pieces, so they are appended until the element
// ends.
void onText(void* ud, const XML_Char* s, int len) { static_cast<XMLState*>(ud)->text.append(s, static_cast<size_t>(len)); }

}  // namespace

base::Status walkXML(std::string_view doc,
                     const std::function<void(std::string_view, std::string_view, bool)>& fn) {
  // One parser per call, with its state on this stack frame; the handlers reach it only through
  // the user-data pointer.
  XML_Parser p = XML_ParserCreate(nullptr);
  XMLState st{{}, {}, &fn};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  // Some services put a byte-order mark before the declaration.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  // The whole document goes in a single call marked final, so a truncated document is reported as
  // an error rather than waited on.
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  std::string err = ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  if (!ok) return base::Fail("parsing XML response: " + err);
  return base::Ok();
}

Attributes AttributesFromHead(net::Response& resp) {
  (void)resp.Body->Close();
  Attributes a;
  // A negative ContentLength (unknown length) is reported as size 0. A missing or unparsable
  // Last-Modified leaves ModTime at its default.
  a.Size = resp.ContentLength < 0 ? 0 : resp.ContentLength;
  if (auto t = base::ParseHTTPDate(resp.Header.Get("Last-Modified"))) a.ModTime = *t;
  return a;
}

std::string errorBody(net::Response& resp) {
  // The body is moved into the limiting reader and closed through it, so at most 4096 bytes are
  // read, however large the body. If reading fails, the message is empty.
  auto lim = base::LimitReader(std::move(resp.Body), 4096);
  auto data = base::ReadAll(*lim);
  (void)lim->Close();
  return data ? std::string(base::TrimSpace(*data)) : std::string();
}

namespace {

class RangeReader final : public base::ReadCloser, public base::Seeker, public storage::VersionedReader {
 public:
  RangeReader(RangeOpener open, net::Response first, int64_t size)
      : open_(std::move(open)), body_(std::move(first.Body)), size_(size) {
    // An object store rewrites an object whole, with a new modification time.
    if (auto t = base::ParseHTTPDate(first.Header.Get("Last-Modified"))) {
      // The version is (size, modification time in nanoseconds, 0). Without a parsable
      // Last-Modified the reader reports no version.
      version_ = ObjectVersion{size_, t->UnixNano(), 0};
    }
  }
  std::optional<ObjectVersion> Version() const override { return version_; }
  ~RangeReader() override {
    if (body_) (void)body_->Close();
  }
  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    // The end is decided by the known size, not by the body, so reads at or past size return EOF
    // without any request.
    if (pos_ >= size_) return {0, base::ErrEOF};
    if (!body_) {
      // The body is missing only after a seek has dropped it. The new range starts at the current
      // position.
      auto r = open_(pos_);
      if (!r) return {0, r.error()};
      body_ = std::move(r->Body);
    }
    auto res = body_->Read(buf);
    pos_ += static_cast<int64_t>(res.n);
    // A body that ends before size bytes are counted is a short response. Data already read is
    // returned without error, and the next read, which gets EOF with 0 bytes, reports
    // ErrUnexpectedEOF.
    if (res.err && base::Is(res.err, base::ErrEOF) && pos_ < size_) {
      return {res.n, res.n > 0 ? base::Error{} : base::ErrUnexpectedEOF};
    }
    return res;
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    // End counts from the known size. For example, with size 100, Seek(-10, End) gives 90.
    int64_t target = whence == base::Whence::Start ? offset : whence == base::Whence::Current ? pos_ + offset : size_ + offset;
    if (target < 0) return base::Fail("seek: negative position");
    // Seeking to the current position keeps the open body, so a no-op seek costs no new request.
    if (target != pos_ && body_) {
      (void)body_->Close();
      body_.reset();
    }
    pos_ = target;
    return pos_;
  }
  base::Status Close() override {
    if (!body_) return base::Ok();
    auto st = body_->Close();
    body_.reset();
    return st;
  }

 private:
  RangeOpener open_;
  base::ReadCloserPtr body_;
  int64_t size_;
  int64_t pos_ = 0;
  std::optional<ObjectVersion> version_;
};

// States of a PartWriter: Buffering (nothing sent yet) → Multipart (Begin
// done, parts going out) → Done (committed, aborted or failed). An object
// that never fills one part goes from Buffering to Done in one PutWhole.
class PartWriter final : public BlobWriter {
 public:
  PartWriter(base::Context ctx, std::unique_ptr<PartUploader> up, WriterOptions opts)
      : ctx_(std::move(ctx)), up_(std::move(up)), opts_(opts) {
    // A BufferSize of 0 means 5 MiB, and MaxConcurrency below 1 means one part at a time.
    if (opts_.BufferSize == 0) opts_.BufferSize = 5 * 1024 * 1024;
    if (opts_.MaxConcurrency < 1) opts_.MaxConcurrency = 1;
    buf_.reserve(opts_.BufferSize);
  }
  ~PartWriter() override {
    if (state_ != State::Done) {
      // Every part thread is joined before the uploader goes away, because the threads use up_ and
      // ctx_. An upload that began is aborted on a context that ignores cancellation of ctx_.
      wait(0);
      if (state_ == State::Multipart) up_->Abort(ctx_.Detached());
    }
  }

  base::IOResult Write(std::string_view data) override {
    if (state_ == State::Done) return {0, base::Error::New("write to closed writer")};
    if (err_) return {0, err_};
    size_t done = 0;
    while (done < data.size()) {
      // Copies at most the room left in the buffer. Each time it fills, the buffer goes out as a
      // part, so one large Write can send several parts.
      size_t take = std::min(data.size() - done, opts_.BufferSize - buf_.size());
      buf_.append(data.substr(done, take));
      done += take;
      if (buf_.size() == opts_.BufferSize) {
        // The first send failure is remembered. Later Writes fail with it at once, and the
        // returned count still includes bytes already buffered.
        if (base::Error e = sendPart()) {
          err_ = e;
          return {done, e};
        }
      }
    }
    return {done, {}};
  }

  base::Status Close() override {
    if (state_ == State::Done) return base::Fail("close of closed writer");
    base::Error e = err_ ? err_ : ctx_.Err();
    // Nothing was sent yet, so the whole buffer, even an empty one, goes out as one request and no
    // multipart upload is created.
    if (!e && state_ == State::Buffering) {
      state_ = State::Done;
      return up_->PutWhole(ctx_, std::move(buf_));
    }
    if (!e && !buf_.empty()) e = sendPart();
    wait(0);
    // After wait(0) every part has finished, so the first error of any part is found.
    for (auto& f : inflight_done_) {
      if (!e && f.err) e = f.err;
    }
    if (!e) e = ctx_.Err();
    if (e) {
      if (state_ == State::Multipart) up_->Abort(ctx_.Detached());
      state_ = State::Done;
      return base::Fail(e);
    }
    std::vector<std::string> names;
    // Names are gathered in part order (the deque keeps the order parts were started), and
    // Complete receives them in that order.
    for (auto& f : inflight_done_) names.push_back(std::move(f.name));
    state_ = State::Done;
    if (auto st = up_->Complete(ctx_, names); !st) {
      up_->Abort(ctx_.Detached());
      return st;
    }
    return base::Ok();
  }

 private:
  enum class State { Buffering, Multipart, Done };
  struct Part {
    std::string name;
    base::Error err;
  };

  base::Error sendPart() {
    if (state_ == State::Buffering) {
      if (auto st = up_->Begin(ctx_); !st) return st.error();
      state_ = State::Multipart;
    }
    // Waits until at most MaxConcurrency - 1 parts are still running, so starting this one keeps
    // the count at MaxConcurrency or below.
    wait(static_cast<size_t>(opts_.MaxConcurrency) - 1);
    // Only joined parts are checked, since their results are final. Errors of parts still running
    // surface later, on a later send or on Close.
    for (size_t i = 0; i < joined_; i++) {
      if (inflight_done_[i].err) return inflight_done_[i].err;
    }
    // Part numbers start at 1 and follow the order the parts are sent. For example, the third
    // buffer sent becomes part 3.
    int number = static_cast<int>(inflight_done_.size()) + 1;
    inflight_done_.push_back({});
    size_t slot = inflight_done_.size() - 1;
    std::string data = std::move(buf_);
    // The moved-from buffer is reset and reserved again, so the next part fills a buffer of full
    // capacity.
    buf_ = std::string();
    buf_.reserve(opts_.BufferSize);
    // Results go into a deque slot, which never moves while the part runs.
    Part* out = &inflight_done_[slot];
    threads_.emplace_back([this, number, out, data = std::move(data)]() mutable {
      auto r = up_->PutPart(ctx_, number, std::move(data));
      if (r) out->name = std::move(*r);
      else out->err = r.error();
    });
    return {};
  }

  // Joins parts until at most keep are still running.
  void wait(size_t keep) {
    // Threads are joined oldest first. Since parts start in order, joined_ counts a finished
    // prefix of inflight_done_.
    while (threads_.size() > keep) {
      threads_.front().join();
      threads_.pop_front();
      joined_++;
    }
  }

  base::Context ctx_;
  std::unique_ptr<PartUploader> up_;
  WriterOptions opts_;
  State state_ = State::Buffering;
  std::string buf_;
  base::Error err_;
  std::deque<Part> inflight_done_;
  std::deque<std::thread> threads_;
  size_t joined_ = 0;  // parts [0, joined_) have finished
};

}  // namespace

base::ReadCloserPtr NewRangeReader(RangeOpener open, net::Response first, int64_t size) {
  return std::make_unique<RangeReader>(std::move(open), std::move(first), size);
}

std::unique_ptr<BlobWriter> NewPartWriter(const base::Context& ctx, std::unique_ptr<PartUploader> up,
                                          const WriterOptions& opts) {
  return std::make_unique<PartWriter>(ctx, std::move(up), opts);
}

}  // namespace tarnwick::storage
