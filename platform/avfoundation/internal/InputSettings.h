// The network limits and trust of every FFmpeg open, set by the stand-in's
// controls.
#pragma once

#include <chrono>
#include <string>

namespace avfoundation::internal {

// How long a connect, probe or read may stall before it ends (30 s unless set).
std::chrono::milliseconds stallLimit();
// A PEM file of extra trust anchors for https, empty for the system's own.
std::string trustAnchorsFile();

}  // namespace avfoundation::internal
