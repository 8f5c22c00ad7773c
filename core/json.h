#pragma once
// A JSON value with forgiving accessors: reading a value as the wrong type gives the
// empty value of that type (0, false, "", [], {}) and never throws. Parsing is strict
// JSON; dump() writes the compact form ("a": 1, "b": 2) with keys in byte order.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

class Json {
  public:
    enum class Type { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };
    using array = std::vector<Json>;
    using object = std::map<std::string, Json>;

    Json() noexcept = default;
    Json(std::nullptr_t) noexcept {}
    Json(double v) : type_(Type::NUMBER), number_(v) {}
    Json(int v) : type_(Type::NUMBER), is_int_(true), integer_(v) {}
    Json(bool v) : type_(Type::BOOL), boolean_(v) {}
    Json(const std::string& v) : type_(Type::STRING), string_(v) {}
    Json(std::string&& v) : type_(Type::STRING), string_(std::move(v)) {}
    Json(const char* v) : type_(Type::STRING), string_(v) {}
    Json(const array& v) : type_(Type::ARRAY), array_(v) {}
    Json(array&& v) : type_(Type::ARRAY), array_(std::move(v)) {}
    Json(const object& v) : type_(Type::OBJECT), object_(v) {}
    Json(object&& v) : type_(Type::OBJECT), object_(std::move(v)) {}
    Json(void*) = delete;  // a stray pointer must not become a bool

    Type type() const { return type_; }
    bool is_null() const { return type() == Type::NUL; }
    bool is_number() const { return type() == Type::NUMBER; }
    bool is_bool() const { return type() == Type::BOOL; }
    bool is_string() const { return type() == Type::STRING; }
    bool is_array() const { return type() == Type::ARRAY; }
    bool is_object() const { return type() == Type::OBJECT; }

    double number_value() const;
    // Truncates toward zero; values beyond the int range saturate, NaN gives 0.
    int int_value() const;
    bool bool_value() const;
    const std::string& string_value() const;
    const array& array_items() const;
    const object& object_items() const;

    // Missing index or key, or a value of another type: the null value.
    const Json& operator[](std::size_t i) const;
    const Json& operator[](const std::string& key) const;

    std::string dump() const;
    void dump(std::string& out) const;

    // On failure returns null and sets err (non-empty).
    static Json parse(const std::string& in, std::string& err);

    bool operator==(const Json& other) const;
    bool operator!=(const Json& other) const { return !(*this == other); }

  private:
    // Integers and doubles are kept apart so that an integer is written back as one.
    Type type_ = Type::NUL;
    bool is_int_ = false;
    double number_ = 0;
    int integer_ = 0;
    bool boolean_ = false;
    std::string string_;
    array array_;
    object object_;
};

// Typed reads with a default: the value when it has the expected type, else def.
inline bool BoolOr(const Json& v, bool def) { return v.is_bool() ? v.bool_value() : def; }
inline int IntOr(const Json& v, int def) { return v.is_number() ? v.int_value() : def; }
inline std::string StringOr(const Json& v, const std::string& def) {
    return v.is_string() ? v.string_value() : def;
}
