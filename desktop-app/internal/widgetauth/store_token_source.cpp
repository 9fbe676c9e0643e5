/*
 * Gives the widget helper its credential by reading the store anew on every call and checking the
 * text it gets back.
 */
#include "desktop-app/internal/widgetauth/store_token_source.h"

#include "desktop-app/internal/widgetauth/errors.h"
#include "desktop-app/internal/widgetauth/token.h"

namespace larkspindle::widgetauth {

base::Result<std::string> StoreTokenSource::Token() const {
  if (!store_) return ErrUnsupported;
  auto read = store_->Read();
  if (!read.ok()) return read.err;
  // SystemStore::Read rejects only an empty value, so any other malformed stored text is caught
  // here, e.g. a 44-character one.
  if (base::Error err = ValidateToken(read.value)) return err;
  return read;
}

}  // namespace larkspindle::widgetauth
