/*
 * Holds one process-wide prompt answer, starting at none, in an atomic so that threads can set and
 * read it without a lock.
 */
#include <atomic>

#include "foundation/FoundationStandIn.h"

namespace foundation::standin {
namespace {

std::atomic<PromptAnswer>& answer() {
  static std::atomic<PromptAnswer> value{PromptAnswer::none};
  return value;
}

}  // namespace

void setPermissionPromptAnswer(PromptAnswer value) { answer() = value; }

PromptAnswer permissionPromptAnswer() { return answer(); }

}  // namespace foundation::standin
