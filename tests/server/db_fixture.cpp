// The maintenance passes are tested on the same real databases as the
// database package: one fixture, compiled into this program too.
#include "store/database/db_fixture.cpp"
