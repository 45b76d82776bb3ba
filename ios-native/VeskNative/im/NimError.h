// Internal errors of the IM code. An operation that "fails with an error"
// throws a NimException carrying the error's domain, integer code and human
// description; the modules pass the description on as the rejection message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/Error.h"

namespace vesk::im {

using NimError = foundation::Error;

class NimException : public std::runtime_error {
 public:
  explicit NimException(NimError error)
      : std::runtime_error(error.description), error_(std::move(error)) {}
  NimException(std::string domain, std::int64_t code, std::string description)
      : NimException(NimError{std::move(domain), code, std::move(description)}) {}

  const NimError& error() const noexcept { return error_; }

 private:
  NimError error_;
};

}  // namespace vesk::im
