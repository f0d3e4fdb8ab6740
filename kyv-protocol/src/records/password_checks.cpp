// Local checks of names and passwords. Lower case, letters and digits come from ICU, white
// space from the protocol's one trim; the guess estimate from zxcvbn, whose score thresholds
// we apply.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <zxcvbn.h>

#include "kyv_base/bytes.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_protocol::email_account {

namespace {

// Every text made from the password (or from the names and address it is checked against)
// lives in wiping storage, so no copy of it outlives the check.
using U32 = kyv_base::SecretString<char32_t>;
using U16 = kyv_base::SecretString<UChar>;
using Utf8 = kyv_base::SecretText;

// Code points of a UTF-8 text; a broken byte counts as one U+FFFD.
U32 code_points(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

Utf8 to_utf8(std::u32string_view s) {
  Utf8 out;
  out.reserve(4 * s.size());
  for (char32_t c : s) {
    std::uint8_t buf[4];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    (void)err;  // every code point here is valid and fits
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    kyv_base::cleanse(buf, sizeof buf);
  }
  return out;
}

// Full Unicode lower-casing (final sigma and expansions included), with the root locale's
// rules, into buffers of our own.
U32 lower(std::u32string_view s) {
  U16 in;
  in.reserve(2 * s.size());
  for (char32_t c : s) {
    if (c <= 0xffff) {
      in.push_back(static_cast<UChar>(c));
    } else {
      in.push_back(U16_LEAD(c));
      in.push_back(U16_TRAIL(c));
    }
  }
  // Lower-casing may lengthen a text (U+0130 becomes two code units); three times is ample.
  U16 low(3 * in.size() + 1, 0);
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n = u_strToLower(low.data(), static_cast<std::int32_t>(low.size()), in.data(),
                                static_cast<std::int32_t>(in.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.assign(static_cast<std::size_t>(n) + 1, 0);
    err = U_ZERO_ERROR;
    n = u_strToLower(low.data(), static_cast<std::int32_t>(low.size()), in.data(), static_cast<std::int32_t>(in.size()),
                     "", &err);
  }
  U32 out;
  if (U_FAILURE(err)) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(low.data(), i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool letter_or_digit(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool splits_words(char32_t c) { return c == '@' || c == '.' || c == '-' || c == '_' || c == '+' || c == ' '; }

std::vector<U32> word_list(const std::vector<std::string>& inputs) {
  std::vector<U32> words;
  for (const auto& input : inputs) {
    const U32 whole = lower(code_points(text::trim_unicode_space(input)));
    if (whole.empty()) continue;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= whole.size(); ++i) {
      if (i == whole.size() || splits_words(whole[i])) {
        if (i - start >= 3) words.push_back(whole.substr(start, i - start));
        start = i + 1;
      }
    }
    words.push_back(whole);
  }
  return words;
}

// Letters and digits left once every word has been cut out of the lower-cased password.
std::size_t residue(std::u32string_view password, const std::vector<U32>& words) {
  U32 text = lower(password);
  for (const auto& w : words) {
    U32 next;
    next.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(w, pos)) != std::u32string::npos; pos = hit + w.size())
      next.append(text, pos, hit - pos);
    next.append(text, pos);
    text = std::move(next);
  }
  std::size_t n = 0;
  for (char32_t c : text) n += letter_or_digit(c);
  return n;
}

// zxcvbn's score from its guess estimate (log2 of the guesses).
std::uint8_t score_of(double bits) {
  const double guesses = std::exp2(bits);
  constexpr double kDelta = 5;
  if (guesses < 1e3 + kDelta) return 0;
  if (guesses < 1e6 + kDelta) return 1;
  if (guesses < 1e8 + kDelta) return 2;
  if (guesses < 1e10 + kDelta) return 3;
  return 4;
}

struct Advice {
  const char* warning;
  const char* suggestion;
};

// Our words for what the estimator found, by the kind of match.
Advice advice_for(int type, bool whole_password) {
  if (type & MULTIPLE_MATCH) return {"Repeated words or characters add little.", "Avoid repeating parts of it."};
  switch (type) {
    case DICTIONARY_MATCH:
      // A common word inside a longer password gets the general advice to add words.
      return whole_password ? Advice{"This is a very common password.", nullptr} : Advice{nullptr, nullptr};
    case DICT_LEET_MATCH:
      return {"This looks like a common password with letters swapped for symbols.",
              "Swapping letters for look-alike symbols (like @ for a) barely helps."};
    case USER_MATCH:
    case USER_LEET_MATCH:
      return {"It contains your name or email address.", nullptr};
    case REPEATS_MATCH:
      return {"Repeated characters like \"aaa\" are easy to guess.", "Avoid repeating parts of it."};
    case SEQUENCE_MATCH:
      return {"Runs like \"abc\" or \"6543\" are easy to guess.", "Avoid runs of letters or digits."};
    case SPATIAL_MATCH:
      return {"Keyboard patterns like \"qwerty\" are easy to guess.", "Avoid patterns of neighbouring keys."};
    case DATE_MATCH:
      return {"Dates are easy to guess.", "Avoid dates and years that mean something to you."};
    case YEAR_MATCH:
      return {"Recent years are easy to guess.", "Avoid recent years."};
    default:
      return {nullptr, nullptr};
  }
}

// Capitals on a common word barely raise the guess count.
const char* capitals_advice(const Utf8& password, int begin, int length) {
  if (begin < 0 || length <= 0 || static_cast<std::size_t>(begin) + static_cast<std::size_t>(length) > password.size())
    return nullptr;
  const std::string_view token(password.data() + begin, static_cast<std::size_t>(length));
  std::size_t upper = 0, lower = 0;
  for (char c : token) {
    upper += c >= 'A' && c <= 'Z';
    lower += c >= 'a' && c <= 'z';
  }
  if (upper > 1 && lower == 0) return "All capitals are barely harder to guess than none.";
  if (upper >= 1 && token.front() >= 'A' && token.front() <= 'Z') return "A capital at the start barely helps.";
  return nullptr;
}

// Runs the estimator; feedback only for a weak password (score 2 or less), from its longest
// match that is not plain guessing.
std::uint8_t estimate(const Utf8& password, const std::vector<U32>& words, std::vector<std::string>& feedback) {
  std::vector<Utf8> utf8;
  utf8.reserve(words.size());
  for (const auto& w : words) utf8.push_back(to_utf8(w));
  std::vector<const char*> dict;
  for (const auto& w : utf8) dict.push_back(w.c_str());
  dict.push_back(nullptr);

  ZxcMatch_t* info = nullptr;
  const double bits = ZxcvbnMatch(password.c_str(), dict.data(), &info);
  const std::uint8_t score = score_of(bits);
  if (score <= 2) {
    const ZxcMatch_t* best = nullptr;
    for (const ZxcMatch_t* m = info; m; m = m->Next) {
      if (m->Type == BRUTE_MATCH || m->Type == NON_MATCH || m->Type == LONG_PWD_MATCH) continue;
      if (!best || m->Length > best->Length) best = m;
    }
    if (best) {
      const bool whole = best->Begin == 0 && static_cast<std::size_t>(best->Length) == password.size();
      const Advice a = advice_for(best->Type, whole);
      if (a.warning) feedback.emplace_back(a.warning);
      if (a.suggestion) feedback.emplace_back(a.suggestion);
      if ((best->Type & ~MULTIPLE_MATCH) == DICTIONARY_MATCH || (best->Type & ~MULTIPLE_MATCH) == DICT_LEET_MATCH) {
        if (const char* c = capitals_advice(password, best->Begin, best->Length)) feedback.emplace_back(c);
      }
    }
  }
  ZxcvbnFreeInfo(info);
  return score;
}

}  // namespace

bool valid_name(std::string_view name) {
  const auto t = code_points(text::trim_unicode_space(name));
  if (t.empty() || t.size() > 64) return false;
  for (char32_t c : t) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    if (c == '"' || c == '<' || c == '>' || c == '@' || c == '\\') return false;
  }
  return true;
}

PasswordStrength password_strength(std::string_view password, const std::vector<std::string>& user_inputs) {
  const std::string min_hint = fmt::format("Use at least {} characters.", kMinPasswordChars);
  const std::string max_hint = fmt::format("Use at most {} characters.", kMaxPasswordChars);

  const U32 cps = code_points(password);
  const std::size_t n = cps.size();
  PasswordStrength out;
  if (n > kMaxPasswordChars) {
    out.feedback.push_back(max_hint);
    return out;
  }

  const auto words = word_list(user_inputs);
  std::uint8_t score = 0;
  if (n > 0) score = estimate(Utf8(password), words, out.feedback);  // NUL-terminated for the C estimator

  const std::size_t r = residue(cps, words);
  if (r <= 5) {
    score = std::min<std::uint8_t>(score, 2);
    out.feedback.insert(out.feedback.begin(),
                        n < kMinPasswordChars ? min_hint : "Don't build it from your name or email address.");
  } else if (n < kMinPasswordChars) {
    out.feedback.insert(out.feedback.begin(), min_hint);
  } else if (score < 3 && out.feedback.empty()) {
    out.feedback.emplace_back("Add another word or two; uncommon words are best.");
  }
  out.score = score;
  out.ok = n >= kMinPasswordChars && score >= 3;
  return out;
}

}  // namespace kyv_protocol::email_account
