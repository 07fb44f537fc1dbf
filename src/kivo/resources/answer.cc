/*
 * Serializes JSON answers and wraps finished bodies; only nlohmann's own exceptions become error
 * values, so others, such as std::bad_alloc, still propagate.
 */
#include "kivo/resources/answer.h"

#include "base/go_text.h"

namespace kivo {

base::Result<std::string> encodeAnswer(const nlohmann::ordered_json& answer) {
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string(base::jsonErrorText(e.what())));
  }
}

grafana::CallResourceResponse answer(int status, std::string body) { return {status, {}, std::move(body)}; }

}  // namespace kivo
