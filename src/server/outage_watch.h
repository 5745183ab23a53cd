#pragma once
// While the database is out, a look once a second at whether it answers
// again: the outage's end (store/outage.h) is then said when it comes, with
// what it cost, rather than guessed from a quiet spell, and an outage that
// no request meets for a while is not taken for over. While requests keep
// failing there is nothing to look at: a look would only be one more
// statement for the stopped server to work through when it comes back, and
// under load such looks slowed that return measurably.
#include "base/clock.h"
#include "base/context.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

// How long no request may have failed before the database is looked at.
inline constexpr base::Duration kOutageLookWhenQuietFor = std::chrono::seconds(2);

// While a database outage is going on and no failure was noted for
// quietFor, looks whether the database answers: it reads, and, where its
// writes had been failing, writes again. The look is bounded as a request
// is, by the database's own bounds: a deadline of its own would leave a
// statement to cancel on a server that answers nothing, one more for it to
// work through when it comes back.
void lookAtDatabaseOutage(const base::Context& ctx, database::DB& db,
                          base::Duration quietFor = kOutageLookWhenQuietFor);

// lookAtDatabaseOutage every interval until ctx ends.
void watchDatabaseOutages(const base::Context& ctx, database::DB& db,
                          base::Duration interval = std::chrono::seconds(1));

}  // namespace tarnwick::server
