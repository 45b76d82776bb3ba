// The network limits and trust of every FFmpeg open, set by the stand-in's
// controls.
#pragma once

#include <chrono>
#include <string>

namespace avfoundation::internal {

// How long a connect, probe or read may stall before it ends (30 s unless set).
std::chrono::milliseconds stallLimit();
// The PEM file of anchors for https: the system's and those URL loading was
// told to trust (foundation::standin::trustAuthority); empty when there are
// no extra ones, and FFmpeg uses the system's.
std::string trustAnchorsFile();

}  // namespace avfoundation::internal
