// PostgreSQL connections through libpq. Values go as text parameters whose
// types the server infers from the statement; a cancellable context
// interrupts a waiting statement with a cancel request.
#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

#include "store/database/sql.h"

namespace tarnwick::database {
namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(PGconn* c) : c_(c), cancel_(PQgetCancel(c)) {}
  ~PostgresConn() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(c_);
  }

  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto res = run(ctx, sql, args);
    if (!res) return base::Fail(res.error());
    const char* n = PQcmdTuples(res->get());
    return (n && *n) ? std::strtoll(n, nullptr, 10) : int64_t{0};
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args) override {
    auto res = run(ctx, sql, args);
    if (!res) return base::Fail(res.error());
    PGresult* r = res->get();
    int nrows = PQntuples(r), ncols = PQnfields(r);
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < ncols; ++i) names->emplace_back(PQfname(r, i));
    Rows rows;
    rows.reserve(static_cast<size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
      std::vector<Row::Cell> cells;
      cells.reserve(static_cast<size_t>(ncols));
      for (int col = 0; col < ncols; ++col) {
        if (PQgetisnull(r, row, col)) {
          cells.emplace_back();
        } else {
          cells.emplace_back(std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))));
        }
      }
      rows.emplace_back(names, std::move(cells));
    }
    return rows;
  }

  base::Status ExecScript(std::string_view sql) override {
    std::string text(sql);
    PGResultPtr r(PQexec(c_, text.c_str()));
    return check(r.get());
  }

  bool Broken() const override { return PQstatus(c_) != CONNECTION_OK; }
  // An idle session is sent nothing the client waits for: anything readable
  // on it (end of stream, or the server's message that it is terminating
  // the session) means the server has let it go.
  bool Gone() const override {
    pollfd p{PQsocket(c_), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0) return true;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  base::Status check(PGresult* r) const {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return base::Ok();
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return base::Fail(trimmed(primary ? primary : PQerrorMessage(c_)));
  }

  base::Result<PGResultPtr> run(const base::Context& ctx, std::string_view sql, const Args& args) {
    if (auto err = ctx.Err()) return base::Fail(err);
    std::vector<std::string> text(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      bool null = false;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              null = true;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              text[i] = std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              text[i] = fmt::format("{}", v);
            } else if constexpr (std::is_same_v<T, bool>) {
              text[i] = v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
              text[i] = v;
            } else if constexpr (std::is_same_v<T, base::Time>) {
              text[i] = FormatPostgresTime(v, false);
            } else {
              text[i] = FormatPostgresTime(v.time, true);
            }
          },
          args[i].rep());
      if (!null) values[i] = text[i].c_str();
    }
    std::string stmt(sql);
    // A statement waiting on a lock is interrupted when the caller's context
    // ends; the cancel request is sent from the cancelling thread.
    base::CancelRegistration reg = ctx.OnCancel([cancel = cancel_] {
      char buf[256];
      if (cancel) PQcancel(cancel, buf, sizeof buf);
    });
    PGResultPtr r(PQexecParams(c_, stmt.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
    reg.Reset();
    if (auto st = check(r.get()); !st) {
      if (auto err = ctx.Err()) return base::Fail(err);
      // A statement cut off with its connection says nothing of the
      // statement: the server went away.
      if (Broken()) return base::Failf("{}: {}", ErrUnavailable, st.error());
      return base::Fail(st.error());
    }
    return r;
  }

  PGconn* c_;
  PGcancel* cancel_;
};

}  // namespace

base::Status CheckPostgresURL(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = trimmed(err ? err : "invalid connection URL");
    PQfreemem(err);
    return base::Fail(msg);
  }
  PQconninfoFree(opts);
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> OpenPostgresConn(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (c == nullptr) return base::Fail("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(msg);
  }
  // Notices (such as "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PostgresConn>(c));
}

}  // namespace tarnwick::database
