// What the PAG stand-in's files and views share with its controls.
#pragma once

#include <optional>
#include <string>

#include "dispatch/Dispatch.h"

namespace pag {
class PAGView;
}

namespace pag::detail {

bool isRefused(const std::string& path);
std::optional<dispatch::Duration> playLength();
void enlist(PAGView* view);
void delist(PAGView* view);
// One line on standard error when the trace is on.
void trace(const std::string& line);

}  // namespace pag::detail
