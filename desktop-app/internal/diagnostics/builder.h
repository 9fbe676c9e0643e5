#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace larkspindle::diagnostics {

// The text Build returns in place of a value that cannot be encoded.
inline constexpr const char* kBuildFailedText = "诊断信息生成失败";

// Builder turns records into indented, redacted JSON text for the user to
// read or export. It holds the shared redactor and nothing else, so it is
// used from any thread without a lock.
//
// Records come as ordered Json built by their owners: members in declaration
// order, omit-when-empty fields left out. Maps go in with their keys sorted
// (SortedObject below).
class Builder {
 public:
  // A null redactor is replaced by one for the current HOME, so the text is
  // never exported unredacted.
  explicit Builder(std::shared_ptr<const logging::Redactor> redactor);

  // value encoded with two-space indent, <, > and & escaped as \u003c \u003e
  // \u0026, no trailing line break, then passed once through RedactLine.
  // A value that cannot be encoded (a NaN or infinite number, a discarded
  // value, an encoder failure) gives kBuildFailedText.
  std::string Build(const base::Json& value) const;

  // Like Build, for a record whose conversion to Json may itself fail: an
  // error or an exception from produce gives kBuildFailedText.
  std::string BuildWith(const std::function<base::Result<base::Json>()>& produce) const;

 private:
  std::shared_ptr<const logging::Redactor> redactor_;
};

Builder NewBuilder(std::shared_ptr<const logging::Redactor> redactor);

// A Json object whose members appear in sorted key order (byte order, as a
// map's keys are written).
base::Json SortedObject(const std::map<std::string, base::Json>& members);

}  // namespace larkspindle::diagnostics
