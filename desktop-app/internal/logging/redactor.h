#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace larkspindle::logging {

// Redactor hides credentials and the user's home directory in texts that are
// kept for the user to read or export. Its patterns are fixed at construction;
// RedactLine keeps no state, so one instance is shared by every manager and
// called from any thread without a lock.
class Redactor {
 public:
  // home is the user's home directory; it is trimmed, and an empty result
  // disables the home replacement.
  explicit Redactor(std::string_view home);
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Applies, in order: bearer credentials after an authorization header,
  // token-like key/value pairs, pairing codes in prose, then the home
  // directory (replaced by "~"). The text may span several lines.
  std::string RedactLine(std::string_view text) const;
  // The same into out, whose storage is reused: a caller that keeps lines in
  // reused strings redacts them without allocating.
  void RedactInto(std::string_view text, std::string& out) const;

 private:
  struct Pattern {
    std::unique_ptr<re2::RE2> re;
    std::string rewrite;  // RE2 rewrite syntax (\1, \2)
    unsigned char needs;  // it can match only where one of these was found
  };
  // What a cheap scan finds in text (key words, the home directory, bytes
  // that are not ASCII); none when no pattern can match. It spares the
  // regular expressions for the common line without anything to hide, and
  // the patterns that cannot match for the others.
  unsigned char FindTriggers(std::string_view text) const;

  std::vector<Pattern> patterns_;
  std::string home_;  // trimmed; empty: no home replacement
  // For each byte, what FindTriggers must look at where it occurs: the
  // first letter of a key word (either case), the first byte of the home
  // directory, a byte that is not ASCII.
  std::array<unsigned char, 256> triggers_{};
};

// A redactor for the home directory the environment names ($HOME); an unset
// or blank HOME means no home replacement.
std::shared_ptr<Redactor> NewRedactor();

}  // namespace larkspindle::logging
