/*
 * Implements Json on top of nlohmann::json. parse lets nlohmann parse strictly without exceptions,
 * and Convert then copies the tree into Json. Only on a syntax error does a second, SAX pass run,
 * just to find the failing offset. Integers that fit an int stay integers and all other numbers
 * become doubles. dump goes through DumpString, which escapes control characters, replaces invalid
 * UTF-8 and escapes U+2028 and U+2029. The accessors fall back to shared static empty values, so a
 * reference they return stays valid even for a value of the wrong type.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/utf.h"

namespace {

// Returned by reference from the accessors on a type mismatch or a missing index or key; being
// static, they outlive any Json that returned them.
const std::string kEmptyString;
const Json::array kEmptyArray;
const Json::object kEmptyObject;
const Json kNull;

// Same nesting limit as the settings files have always been read with; it also keeps the
// recursive conversion below far from the stack's end.
constexpr int kMaxDepth = 200;

void DumpString(const std::string& s, std::string& out) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no valid sequence. Only that single byte is
        // replaced, and scanning resumes at the next one, so a valid character after a bad byte is
        // kept.
        const size_t len = Utf8SequenceLength(s, i);
        if (len == 0) {
            // Invalid bytes would make the whole file unreadable: replace them.
            AppendUtf8(out, 0xFFFD);
            ++i;
            continue;
        }
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 break JavaScript readers of the file.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    out += '"';
}

// depth is 0 at the root. A tree deeper than kMaxDepth, or one holding a binary value, fails as a
// whole; nothing is cut short.
bool Convert(const nlohmann::json& in, Json& out, int depth) {
    using nlohmann::json;
    if (depth > kMaxDepth) return false;
    switch (in.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out = Json();
            return true;
        case json::value_t::boolean:
            out = Json(in.get<bool>());
            return true;
        case json::value_t::number_integer: {
            const auto v = in.get<std::int64_t>();
            // An integer outside the int range becomes a double, so 3000000000 is kept as a
            // number. Beyond 2^53, however, it loses precision and no longer dumps back as the
            // same integer.
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                out = Json(static_cast<int>(v));
            else
                out = Json(static_cast<double>(v));
            return true;
        }
        case json::value_t::number_unsigned: {
            const auto v = in.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                out = Json(static_cast<int>(v));
            else
                out = Json(static_cast<double>(v));
            return true;
        }
        case json::value_t::number_float:
            out = Json(in.get<double>());
            return true;
        case json::value_t::string:
            out = Json(in.get_ref<const std::string&>());
            return true;
        case json::value_t::array: {
            Json::array items;
            items.reserve(in.size());
            for (const auto& e : in) {
                Json v;
                if (!Convert(e, v, depth + 1)) return false;
                items.push_back(std::move(v));
            }
            out = Json(std::move(items));
            return true;
        }
        case json::value_t::object: {
            // Json::object is a std::map, so members come out sorted by key bytes rather than in
            // their order in the text.
            Json::object members;
            for (auto it = in.begin(); it != in.end(); ++it) {
                Json v;
                if (!Convert(it.value(), v, depth + 1)) return false;
                members.emplace(it.key(), std::move(v));
            }
            out = Json(std::move(members));
            return true;
        }
        case json::value_t::binary:
            return false;
    }
    return false;
}

}  // namespace

// An int converts to double exactly, so integer-stored numbers lose nothing here.
double Json::number_value() const {
    if (type_ != Type::NUMBER) return 0;
    return is_int_ ? integer_ : number_;
}

// Traced: 3e9 gives INT_MAX, -2.7 gives -2 and NaN gives 0. Integer-stored values return directly,
// without going through a double.
int Json::int_value() const {
    if (type_ != Type::NUMBER) return 0;
    if (is_int_) return integer_;
    if (std::isnan(number_)) return 0;
    if (number_ >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number_ <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(number_);
}

bool Json::bool_value() const { return type_ == Type::BOOL && boolean_; }

const std::string& Json::string_value() const { return type_ == Type::STRING ? string_ : kEmptyString; }

const Json::array& Json::array_items() const { return type_ == Type::ARRAY ? array_ : kEmptyArray; }

const Json::object& Json::object_items() const { return type_ == Type::OBJECT ? object_ : kEmptyObject; }

// An index past the end, or a value that is not an array, gives the shared null.
const Json& Json::operator[](std::size_t i) const {
    const array& a = array_items();
    return i < a.size() ? a[i] : kNull;
}

const Json& Json::operator[](const std::string& key) const {
    const object& o = object_items();
    auto it = o.find(key);
    return it != o.end() ? it->second : kNull;
}

// A non-finite double is written as null, so a NaN written and read back becomes null rather than
// a number.
void Json::dump(std::string& out) const {
    switch (type_) {
        case Type::NUMBER: {
            if (is_int_) {
                // An int needs at most 11 characters (a sign and 10 digits), which fits the
                // 16-byte buffer.
                char buf[16];
                auto r = std::to_chars(buf, buf + sizeof buf, integer_);
                out.append(buf, r.ptr);
            } else if (!std::isfinite(number_)) {
                out += "null";
            } else {
                // Same text as "%.17g" in the C locale, whatever the process locale is.
                char buf[40];
                // 17 significant digits plus sign, point and exponent stay well inside 40 bytes,
                // so to_chars cannot run short here.
                auto r = std::to_chars(buf, buf + sizeof buf, number_, std::chars_format::general, 17);
                out.append(buf, r.ptr);
            }
            break;
        }
        case Type::BOOL:
            out += boolean_ ? "true" : "false";
            break;
        case Type::STRING:
            DumpString(string_, out);
            break;
        case Type::ARRAY: {
            out += '[';
            bool first = true;
            for (const auto& v : array_) {
                if (!first) out += ", ";
                v.dump(out);
                first = false;
            }
            out += ']';
            break;
        }
        case Type::OBJECT: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : object_) {
                if (!first) out += ", ";
                DumpString(k, out);
                out += ": ";
                v.dump(out);
                first = false;
            }
            out += '}';
            break;
        }
        case Type::NUL:
            out += "null";
            break;
    }
}

std::string Json::dump() const {
    std::string out;
    dump(out);
    return out;
}

namespace {

// Only listens for the parse error, to say where the text went wrong.
struct ErrorPosition : nlohmann::json_sax<nlohmann::json> {
    std::size_t position = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
        position = at;
        return false;
    }
};

}  // namespace

// err is cleared first, so on success it is empty. Invalid text is read twice; valid text costs
// one parse plus the conversion.
Json Json::parse(const std::string& in, std::string& err) {
    err.clear();
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        ErrorPosition where;
        nlohmann::json::sax_parse(in, &where);
        // The parser counts the byte it stopped at from 1.
        err = "invalid JSON at offset " + std::to_string(where.position > 0 ? where.position - 1 : 0);
        return Json();
    }
    Json out;
    if (!Convert(parsed, out, 0)) {
        err = "JSON nested too deeply";
        return Json();
    }
    return out;
}

// Numbers compare by value, so Json(1) equals Json(1.0) although they dump differently; a NaN
// never equals itself.
bool Json::operator==(const Json& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::NUMBER:
            return number_value() == other.number_value();
        case Type::BOOL:
            return boolean_ == other.boolean_;
        case Type::STRING:
            return string_ == other.string_;
        case Type::ARRAY:
            return array_ == other.array_;
        case Type::OBJECT:
            return object_ == other.object_;
        case Type::NUL:
            return true;
    }
    return false;
}
