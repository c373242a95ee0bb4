/*
 * Parses JSON text into a tree of 16-byte values kept in one arena, without recursion. A stack of
 * frames tracks the open arrays and objects. Their finished items and members wait on two shared
 * scratch stacks and are copied into the arena, contiguous, when the container closes. Object keys
 * are interned in an open-addressing table, so each distinct key is stored once and duplicate keys
 * can be found by comparing pointers. Strings and numbers are scanned and checked before they are
 * copied or decoded, and a value under the hollow key is checked fully but keeps only its kind.
 */
#include "core/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/budget_array.h"
#include "core/utf8.h"

namespace vex {

// Scans the members in text order; parsing rejects duplicate keys, so at most one member can
// match.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind_ != JsonKind::Object) return nullptr;
  for (const JsonMember& member : members()) {
    if (member.key() == key) return &member.value;
  }
  return nullptr;
}

namespace {

// Eight bytes at once: true when none of them needs a second look inside a
// string (no quote, backslash, control byte or non-ASCII byte).
inline bool plainStringWord(const char* p) {
  // Each term sets high bits only when some byte matches. XOR with a repeated character turns a
  // quote or backslash byte into zero. Subtracting 0x20 from each byte borrows into the high bit
  // of bytes below 0x20. The last term catches bytes of 0x80 and above.
  uint64_t word;
  std::memcpy(&word, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t special = hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')) |
                     ((word - ones * 0x20) & ~word & highs) | (word & highs);
  return special == 0;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A 32-bit FNV-1a hash, used only to choose and screen intern-table slots.
uint32_t hashBytes(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

}  // namespace

class JsonParser {
 public:
  JsonParser(std::string_view text, BlockSource source, const JsonReadOptions& options)
      : text_(text),
        source_(source),
        hollowKey_(options.hollowKey),
        arena_(source),
        values_(source),
        members_(source),
        frames_(source),
        keyBuffer_(source),
        sortScratch_(source) {
    arena_.expectBytes(options.expectedTreeBytes);
  }

  // The intern table comes straight from the source, not the arena, so it is not kept with the
  // document.
  ~JsonParser() {
    if (internSlots_ != nullptr) source_.release(source_.context, internSlots_, internCapacity_ * sizeof(InternSlot));
  }

  // A document that owns the moved arena, OutOfMemory when noMemory was hit anywhere, or an empty
  // optional for text that is not acceptable JSON.
  Result<std::optional<JsonDocument>> run() {
    JsonValue root;
    if (parseDocument(root)) return std::optional<JsonDocument>(JsonDocument(std::move(arena_), root));
    if (outOfMemory_) return ErrorCode::OutOfMemory;
    return std::optional<JsonDocument>();
  }

 private:
  // One open container: its kind, where its part of values_ or members_ begins, and for objects
  // the key of the member being parsed.
  struct Frame {
    bool isObject;
    size_t start;
    const JsonKey* key;
  };
  // The hash is stored so that probing can skip most text comparisons and growing needs no
  // rehashing of text.
  struct InternSlot {
    const JsonKey* key;
    uint32_t hash;
  };
  // Content bytes between the quotes; escaped decides between a plain copy and decoding.
  struct StringSpan {
    size_t begin;
    size_t end;
    bool escaped;
  };
  static constexpr size_t kNoHollowFrame = SIZE_MAX;

  // Marks the failure as memory rather than syntax so run can tell the two apart.
  bool noMemory() {
    outOfMemory_ = true;
    return false;
  }

  void skipWhitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Each pass starts one value. A scalar or an empty container is complete at once and falls into
  // the inner loop. That loop attaches the value to the innermost container, and while the next
  // byte closes that container, it turns the closed container into the next value to attach.
  bool parseDocument(JsonValue& root) {
    skipWhitespace();
    JsonValue value;
    while (true) {
      bool opened = false;
      if (!startValue(value, opened)) return false;
      if (opened) continue;
      // A complete value: hand it to the open containers, closing each one
      // whose end follows.
      while (true) {
        // No open container: this value is the root, and only whitespace may follow, so '[1] x'
        // fails.
        if (frames_.size() == 0) {
          root = value;
          skipWhitespace();
          return pos_ == text_.size();
        }
        Frame& frame = frames_[frames_.size() - 1];
        // A hollow array keeps no items; a hollow object keeps its members
        // only until its keys are checked.
        bool pushed = frame.isObject ? members_.push(JsonMember{frame.key, value}).ok()
                                     : insideHollow() || values_.push(value).ok();
        if (!pushed) return noMemory();
        skipWhitespace();
        if (pos_ >= text_.size()) return false;
        char c = text_[pos_++];
        if (c == ',') {
          skipWhitespace();
          // For objects the next key and colon are consumed here. A trailing comma fails: '[1,]'
          // in startValue, '{"a":1,}' in parseKey.
          if (frame.isObject && !parseKey(frame)) return false;
          break;
        }
        // Anything but a comma or the matching closer fails, for example '[1}'.
        if (c != (frame.isObject ? '}' : ']')) return false;
        if (!closeFrame(value)) return false;
      }
    }
  }

  // Whether the frames from the top down to `hollowFrame_` are hollow.
  bool insideHollow() const { return frames_.size() > hollowFrame_; }

  // Whether the value about to be parsed is kept hollow.
  bool nextValueHollow() const {
    // Everything inside a hollow container is hollow. Elsewhere, only the value of a member whose
    // interned key is the hollow key, compared by pointer.
    if (insideHollow()) return true;
    if (hollowRecord_ == nullptr || frames_.size() == 0) return false;
    const Frame& top = frames_[frames_.size() - 1];
    return top.isObject && top.key == hollowRecord_;
  }

  // Parses a scalar into `value`, or opens a container (`opened`), or parses
  // an empty container whole.
  bool startValue(JsonValue& value, bool& opened) {
    if (pos_ >= text_.size()) return false;
    const bool hollow = nextValueHollow();
    char c = text_[pos_];
    switch (c) {
      case '{':
      case '[': {
        bool isObject = c == '{';
        ++pos_;
        skipWhitespace();
        // Empty containers are complete at once and push no frame, so a frame always receives at
        // least one item.
        if (pos_ < text_.size() && text_[pos_] == (isObject ? '}' : ']')) {
          ++pos_;
          value = JsonValue();
          value.kind_ = isObject ? JsonKind::Object : JsonKind::Array;
          return true;
        }
        // start is the scratch stack's size now; everything pushed above it belongs to this
        // container.
        Frame frame{isObject, isObject ? members_.size() : values_.size(), nullptr};
        // Only the outermost hollow frame is recorded, as the index the new frame will get. Deeper
        // frames are covered because insideHollow compares against the stack size.
        if (hollow && !insideHollow()) hollowFrame_ = frames_.size();
        if (!frames_.push(frame).ok()) return noMemory();
        opened = true;
        return !isObject || parseKey(frames_[frames_.size() - 1]);
      }
      case '"':
        return parseStringValue(value, hollow);
      case 't':
        return parseLiteral("true", value, JsonKind::Boolean, true);
      case 'f':
        return parseLiteral("false", value, JsonKind::Boolean, false);
      case 'n':
        return parseLiteral("null", value, JsonKind::Null, false);
      default:
        if (c == '-' || isDigit(c)) return parseNumber(value, hollow);
        return false;
    }
  }

  bool parseLiteral(std::string_view word, JsonValue& value, JsonKind kind, bool flag) {
    // substr clamps at the end of the text, so a truncated 'tru' fails. 'truex' passes here and
    // fails at the separator check.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    value = JsonValue();
    value.kind_ = kind;
    value.boolean_ = flag;
    return true;
  }

  // Nested containers have already removed their items on closing, so everything above frame.start
  // belongs to this frame.
  bool closeFrame(JsonValue& value) {
    const bool hollow = insideHollow();
    Frame frame = frames_[frames_.size() - 1];
    frames_.truncate(frames_.size() - 1);
    value = JsonValue();
    if (hollow) {
      // The outermost hollow container is closing, so nothing is hollow any more.
      if (frames_.size() == hollowFrame_) hollowFrame_ = kNoHollowFrame;
      value.kind_ = frame.isObject ? JsonKind::Object : JsonKind::Array;
      if (!frame.isObject) return true;
      // Hollow objects still reject duplicate keys, so the same texts are accepted whether or not
      // a key is hollow.
      const bool unique = keysUnique(frame.start, members_.size() - frame.start);
      members_.truncate(frame.start);
      return unique;
    }
    if (frame.isObject) {
      size_t count = members_.size() - frame.start;
      if (!keysUnique(frame.start, count)) return false;
      // The count is at least one here, because empty containers never open a frame.
      auto* stored = static_cast<JsonMember*>(arena_.allocate(count * sizeof(JsonMember), alignof(JsonMember)));
      if (stored == nullptr) return noMemory();
      std::memcpy(static_cast<void*>(stored), members_.data() + frame.start, count * sizeof(JsonMember));
      // Truncating leaves the parent's items on top of the scratch stack, still contiguous.
      members_.truncate(frame.start);
      value.kind_ = JsonKind::Object;
      // Fits in 32 bits: each member takes at least one byte of text, and parseJson caps the text
      // at UINT32_MAX bytes.
      value.length_ = static_cast<uint32_t>(count);
      value.members_ = stored;
    } else {
      size_t count = values_.size() - frame.start;
      auto* stored = static_cast<JsonValue*>(arena_.allocate(count * sizeof(JsonValue), alignof(JsonValue)));
      if (stored == nullptr) return noMemory();
      std::memcpy(static_cast<void*>(stored), values_.data() + frame.start, count * sizeof(JsonValue));
      values_.truncate(frame.start);
      value.kind_ = JsonKind::Array;
      value.length_ = static_cast<uint32_t>(count);
      value.items_ = stored;
    }
    return true;
  }

  // Keys are interned, so equal keys share one record.
  bool keysUnique(size_t start, size_t count) {
    const JsonMember* members = members_.data() + start;
    // Up to 16 members, a quadratic pointer scan. Larger objects copy, sort and check the key
    // pointers for equal neighbours.
    if (count <= 16) {
      for (size_t i = 1; i < count; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (members[i].keyRecord == members[j].keyRecord) return false;
        }
      }
      return true;
    }
    sortScratch_.truncate(0);
    if (!sortScratch_.reserve(count).ok()) return noMemory();
    for (size_t i = 0; i < count; ++i) {
      if (!sortScratch_.push(members[i].keyRecord).ok()) return noMemory();
    }
    std::sort(sortScratch_.data(), sortScratch_.data() + count);
    return std::adjacent_find(sortScratch_.data(), sortScratch_.data() + count) == sortScratch_.data() + count;
  }

  // At an opening quote: finds the end of the string and checks it (escapes,
  // surrogate pairs, no raw control bytes, valid UTF-8).
  bool scanString(StringSpan& span) {
    ++pos_;
    span.begin = pos_;
    span.escaped = false;
    const size_t size = text_.size();
    const char* data = text_.data();
    // The eight-byte fast path runs only while eight bytes remain before the end of the text; the
    // rest is checked byte by byte.
    while (true) {
      while (pos_ + 8 <= size && plainStringWord(data + pos_)) pos_ += 8;
      if (pos_ >= size) return false;
      uint8_t byte = static_cast<uint8_t>(data[pos_]);
      if (byte == '"') {
        span.end = pos_++;
        return true;
      }
      // Raw bytes below 0x20 must be escaped inside JSON strings.
      if (byte < 0x20) return false;
      if (byte == '\\') {
        span.escaped = true;
        if (!scanEscape()) return false;
        continue;
      }
      if (byte < 0x80) {
        ++pos_;
        continue;
      }
      // Non-ASCII bytes must start a valid UTF-8 sequence, and the whole sequence is skipped.
      size_t length = validUtf8SequenceLength(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
    }
  }

  int readHex4(size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int value = 0;
    for (size_t i = 0; i < 4; ++i) {
      int digit = hexValue(text_[at + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // Only checks the escape and leaves pos_ after it; decodeEscaped decodes it later.
  bool scanEscape() {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return false;
    char kind = text_[pos_++];
    switch (kind) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        int unit = readHex4(pos_);
        if (unit < 0) return false;
        pos_ += 4;
        // A low surrogate on its own is rejected.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (text_.substr(pos_, 2) != "\\u") return false;
        int low = readHex4(pos_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        pos_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  // Decodes a checked escaped string; returns the decoded length.
  size_t decodeEscaped(StringSpan span, char* out) const {
    size_t length = 0;
    size_t at = span.begin;
    while (at < span.end) {
      char c = text_[at];
      if (c != '\\') {
        out[length++] = c;
        ++at;
        continue;
      }
      char kind = text_[at + 1];
      at += 2;
      switch (kind) {
        case 'b': out[length++] = '\b'; break;
        case 'f': out[length++] = '\f'; break;
        case 'n': out[length++] = '\n'; break;
        case 'r': out[length++] = '\r'; break;
        case 't': out[length++] = '\t'; break;
        case 'u': {
          uint32_t cp = static_cast<uint32_t>(readHex4(at));
          at += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = static_cast<uint32_t>(readHex4(at + 2));
            at += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          length += encodeUtf8(cp, out + length);
          break;
        }
        default: out[length++] = kind; break;  // quote, backslash, solidus
      }
    }
    return length;
  }

  // For example, 0xE9 becomes 0xC3 0xA9. Pairs reach at most 0x10FFFF, and lone surrogates never
  // get here.
  static size_t encodeUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  bool parseStringValue(JsonValue& value, bool hollow) {
    StringSpan span;
    if (!scanString(span)) return false;
    value = JsonValue();
    value.kind_ = JsonKind::String;
    // Hollow strings are fully checked but store no characters.
    if (hollow) return true;
    size_t raw = span.end - span.begin;
    // The raw size bounds the decoded size. When escapes shorten the text, shrinkLast is given
    // both sizes for this latest allocation.
    char* stored = static_cast<char*>(arena_.allocate(raw, 1));
    if (stored == nullptr) return noMemory();
    size_t length = raw;
    if (span.escaped) {
      length = decodeEscaped(span, stored);
      arena_.shrinkLast(stored, raw, length);
    } else {
      std::memcpy(stored, text_.data() + span.begin, raw);
    }
    value.length_ = static_cast<uint32_t>(length);
    value.chars_ = stored;
    return true;
  }

  // At the opening quote of a key: the interned key goes into the frame, and
  // the colon with its whitespace is consumed.
  bool parseKey(Frame& frame) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    StringSpan span;
    if (!scanString(span)) return false;
    std::string_view key = text_.substr(span.begin, span.end - span.begin);
    if (span.escaped) {
      keyBuffer_.truncate(0);
      // Escaped keys are decoded into a reused buffer, since intern copies the text only for a new
      // key.
      if (!keyBuffer_.reserve(key.size() + 1).ok()) return noMemory();
      key = std::string_view(keyBuffer_.data(), decodeEscaped(span, keyBuffer_.data()));
    }
    const JsonKey* record = intern(key);
    if (record == nullptr) return noMemory();
    // Remembered once; later occurrences intern to this record, so nextValueHollow compares
    // pointers.
    if (hollowRecord_ == nullptr && hollowKey_ && key == *hollowKey_) hollowRecord_ = record;
    frame.key = record;
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    skipWhitespace();
    return true;
  }

  const JsonKey* intern(std::string_view key) {
    // Grows before the table would pass half full, so probing always finds an empty slot. With 256
    // slots, the 129th key doubles the table to 512: (128+1)*2 = 258 > 256.
    if ((internCount_ + 1) * 2 > internCapacity_ && !growInternTable()) return nullptr;
    uint32_t hash = hashBytes(key);
    size_t mask = internCapacity_ - 1;
    // Linear probing; capacity is a power of two, so the mask wraps the index.
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
      InternSlot& slot = internSlots_[index];
      if (slot.key == nullptr) {
        // The length header is followed directly by the bytes, as JsonKey::text reads them. The
        // record is in the arena, so it stays with the document.
        void* stored = arena_.allocate(sizeof(JsonKey) + key.size(), alignof(JsonKey));
        if (stored == nullptr) return nullptr;
        auto* record = static_cast<JsonKey*>(stored);
        record->length = static_cast<uint32_t>(key.size());
        std::memcpy(record + 1, key.data(), key.size());
        slot = InternSlot{record, hash};
        ++internCount_;
        return record;
      }
      if (slot.hash == hash && slot.key->text() == key) return slot.key;
    }
  }

  bool growInternTable() {
    size_t capacity = internCapacity_ == 0 ? 256 : internCapacity_ * 2;
    auto* slots = static_cast<InternSlot*>(source_.allocate(source_.context, capacity * sizeof(InternSlot)));
    // On failure the old table stays in place and intern reports out of memory.
    if (slots == nullptr) return false;
    std::memset(static_cast<void*>(slots), 0, capacity * sizeof(InternSlot));
    for (size_t i = 0; i < internCapacity_; ++i) {
      const InternSlot& slot = internSlots_[i];
      if (slot.key == nullptr) continue;
      // Reinserts by the stored hash; no text comparison is needed because every key is distinct.
      size_t index = slot.hash & (capacity - 1);
      while (slots[index].key != nullptr) index = (index + 1) & (capacity - 1);
      slots[index] = slot;
    }
    if (internSlots_ != nullptr) source_.release(source_.context, internSlots_, internCapacity_ * sizeof(InternSlot));
    internSlots_ = slots;
    internCapacity_ = capacity;
    return true;
  }

  // JSON number grammar: a single 0, or digits with no leading zero, then an optional fraction and
  // exponent with at least one digit each. '1.' fails here; '01' fails later at the separator.
  bool parseNumber(JsonValue& value, bool hollow) {
    size_t start = pos_;
    const size_t size = text_.size();
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= size || !isDigit(text_[pos_])) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < size && isDigit(text_[pos_])) ++pos_;
    }
    bool integral = true;
    if (pos_ < size && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= size || !isDigit(text_[pos_])) return false;
      while (pos_ < size && isDigit(text_[pos_])) ++pos_;
      integral = false;
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= size || !isDigit(text_[pos_])) return false;
      while (pos_ < size && isDigit(text_[pos_])) ++pos_;
      integral = false;
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    value = JsonValue();
    // '-0' goes to the float path so its sign survives. 9223372036854775808 overflows int64 and is
    // kept as text.
    if (integral && literal != "-0") {
      int64_t integer = 0;
      auto [end, error] = std::from_chars(first, last, integer);
      if (error == std::errc() && end == last) {
        value.kind_ = JsonKind::Integer;
        value.integer_ = integer;
        return true;
      }
      return storeNumberText(literal, value, hollow);
    }
    double number = 0;
    auto [end, error] = std::from_chars(first, last, number);
    // from_chars leaves the value unset when the result is out of range, so a NUL-terminated copy
    // is reread with strtod.
    if (error == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal, overflow as infinity.
      number = std::strtod(std::string(literal).c_str(), nullptr);
    } else if (error != std::errc() || end != last) {
      return false;
    }
    // A non-finite result, as for 1e400, keeps its literal.
    if (!std::isfinite(number)) return storeNumberText(literal, value, hollow);
    value.kind_ = JsonKind::Float;
    value.number_ = number;
    return true;
  }

  bool storeNumberText(std::string_view literal, JsonValue& value, bool hollow) {
    value.kind_ = JsonKind::NumberText;
    if (hollow) return true;
    char* stored = static_cast<char*>(arena_.allocate(literal.size(), 1));
    if (stored == nullptr) return noMemory();
    std::memcpy(stored, literal.data(), literal.size());
    value.length_ = static_cast<uint32_t>(literal.size());
    value.chars_ = stored;
    return true;
  }

  std::string_view text_;
  BlockSource source_;
  std::optional<std::string_view> hollowKey_;
  const JsonKey* hollowRecord_ = nullptr;  // the interned hollow key, once seen
  size_t hollowFrame_ = kNoHollowFrame;    // the outermost open hollow frame
  size_t pos_ = 0;
  bool outOfMemory_ = false;
  Arena arena_;
  // These are shared by all open containers; each container's part starts at its frame's start.
  BudgetArray<JsonValue> values_;
  BudgetArray<JsonMember> members_;
  BudgetArray<Frame> frames_;
  BudgetArray<char> keyBuffer_;
  BudgetArray<const JsonKey*> sortScratch_;
  InternSlot* internSlots_ = nullptr;
  size_t internCapacity_ = 0;
  size_t internCount_ = 0;
};

// The cap keeps every stored length and count within uint32_t.
Result<std::optional<JsonDocument>> parseJson(std::string_view text, BlockSource source,
                                              const JsonReadOptions& options) {
  if (text.size() > kJsonTextLimit) return ErrorCode::InputTooLong;
  JsonParser parser(text, source, options);
  return parser.run();
}

}  // namespace vex
