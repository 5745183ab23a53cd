#pragma once
// Passing an upstream HTTP response to a client unchanged: status, headers
// without the hop-by-hop ones, body and trailers.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "net/header.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

// Copies what a relay keeps of upstream's cleaned headers into the reply's.
using relayHeaderCopier = std::function<void(net::Header& dst, const net::Header& src)>;

// Adds every value of every header of src to dst under its canonical name.
void copyRelayHeaders(net::Header& dst, const net::Header& src);
// The fixed hop-by-hop names plus those upstream's Connection header lists,
// in canonical form.
std::set<std::string> relayHopHeaders(const net::Header& upstream);
// Whether a canonical name may travel as a trailer.
bool validRelayTrailer(std::string_view name, const std::set<std::string>& hop);
// Sends upstream's trailers after the body: declared ones through the
// reply's headers, others after a flush as undeclared trailers.
void relayTrailers(net::ResponseWriter& w, const net::Header& trailers, const std::set<std::string>& declared,
                   const std::set<std::string>& hop);

}  // namespace tarnwick::handler
