// Controls shared by the stand-ins, for tests and the app's start: how the
// person answers the system's permission prompts (camera and microphone
// access now; notifications, calendar, photos and speech as their stand-ins
// come). Every stand-in with a prompt reads it when it would ask.
#pragma once

namespace foundation::standin {

enum class PromptAnswer {
  none,   // nobody answers: the request waits for the stand-in's own control
  grant,  // every prompt is allowed
  deny,   // every prompt is refused
};

// Any thread; `none` until set.
void setPermissionPromptAnswer(PromptAnswer answer);
PromptAnswer permissionPromptAnswer();

}  // namespace foundation::standin
