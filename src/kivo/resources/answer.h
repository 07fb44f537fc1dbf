// What the resource handlers share to write their answers: JSON text that
// fails as a value instead of throwing, and plain-text answers. Pure
// functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "grafana/backend.h"

namespace kivo {

// The compact JSON text; a string that is not valid UTF-8 fails it.
base::Result<std::string> encodeAnswer(const nlohmann::ordered_json& answer);

// An answer without headers.
grafana::CallResourceResponse answer(int status, std::string body);

}  // namespace kivo
