/*
 * Builder checks that a Json value can be encoded, encodes it as indented text with HTML
 * characters escaped, then redacts that text. Any failure along the way returns kBuildFailedText
 * instead of partial output. BuildWith also turns an error or an exception from the record's
 * conversion into that text. SortedObject inserts a map's members in key order.
 */
#include "desktop-app/internal/diagnostics/builder.h"

#include <cmath>
#include <exception>
#include <utility>

namespace larkspindle::diagnostics {

namespace {

// JSON has no spelling for NaN or the infinities (the encoder would write
// null and silently change the record), and a discarded value is no value.
bool Encodable(const base::Json& value) {
  // Walks arrays and objects recursively, so a single bad leaf anywhere fails the whole value.
  switch (value.type()) {
    case base::Json::value_t::discarded:
      return false;
    case base::Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      for (const auto& item : value) {
        if (!Encodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

Builder::Builder(std::shared_ptr<const logging::Redactor> redactor) : redactor_(std::move(redactor)) {
  // With no redactor given, a default one is made, so output always passes through redaction.
  if (!redactor_) redactor_ = logging::NewRedactor();
}

std::string Builder::Build(const base::Json& value) const {
  std::string text;
  try {
    // Checked before encoding, because the encoder would otherwise write such a value as null
    // without any error.
    if (!Encodable(value)) return kBuildFailedText;
    base::JsonEncodeOptions options;
    options.indent = 2;
    options.escape_html = true;
    options.trailing_newline = false;
    text = base::EncodeJson(value, options);
  } catch (const std::exception&) {
    return kBuildFailedText;
  }
  // Redaction runs over the finished text, so it sees keys and values together on each line.
  return redactor_->RedactLine(text);
}

std::string Builder::BuildWith(const std::function<base::Result<base::Json>()>& produce) const {
  base::Result<base::Json> produced;
  try {
    produced = produce();
  } catch (const std::exception&) {
    return kBuildFailedText;
  }
  if (!produced.ok()) return kBuildFailedText;
  return Build(produced.value);
}

Builder NewBuilder(std::shared_ptr<const logging::Redactor> redactor) { return Builder(std::move(redactor)); }

base::Json SortedObject(const std::map<std::string, base::Json>& members) {
  base::Json obj = base::Json::object();
  // base::Json keeps insertion order, so iterating the std::map gives members in byte order of
  // their keys.
  for (const auto& [key, value] : members) obj[key] = value;
  return obj;
}

}  // namespace larkspindle::diagnostics
