// What an endpoint of the simulated service answers, before HTTP: a status and
// a JSON body. Error bodies look like a gRPC gateway's: {"code":N,"message":"..."}.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "expected.h"

namespace kivo::sim {

// Query parameters, decoded; repeated keys keep all values in order.
using Params = std::multimap<std::string, std::string>;

struct Reply {
  int status = 200;
  std::string body;
};

Reply errorReply(int status, std::string_view message);

// Decodes a raw query string as form data: pairs split at "&", "+" is a blank,
// percent escapes decoded. Fails on a malformed escape.
Expected<Params> parseQuery(std::string_view raw);

// First value of a parameter, or empty.
std::string_view param(const Params& params, const std::string& key);

}  // namespace kivo::sim
