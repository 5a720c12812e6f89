// The pull reader's typed reads: scalars by the type asked for, variants, and the object and array
// access that records are read through.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/json_reader.hpp"
#include "core/base/json_reader_internal.hpp"
#include "core/base/text.hpp"

namespace kivo {

// Always returns an error, called once the typed readers have seen that the next value is of the
// wrong kind. A scalar is read in full so the message can quote it, and a syntax error inside it
// takes precedence over the type mismatch. White space must already be skipped.
JsonError JsonReader::invalid_type_ahead(std::string_view expected) {
    // The end of the text becomes zero, which matches no case and ends as "expected value" in the
    // default branch.
    const unsigned char p = peek().value_or(0);
    std::string found;
    switch (p) {
        case 'n': {
            eat();
            auto st = parse_ident("ull");
            if (!st.ok()) return std::move(st).error();
            found = "null";
            break;
        }
        case 't':
        case 'f': {
            eat();
            auto st = parse_ident(p == 't' ? "rue" : "alse");
            if (!st.ok()) return std::move(st).error();
            found = p == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            eat();
            auto s = parse_string(true);
            if (!s.ok()) return std::move(s).error();
            found = describe_json_string(*s);
            break;
        }
        // Arrays and objects are only named; their bracket stays unread and their content is not
        // checked.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (p != '-' && !is_json_digit(p)) return peek_error(std::string(kExpectedValue));
            if (p == '-') eat();
            auto n = parse_number(p != '-');
            if (!n.ok()) return std::move(n).error();
            found = describe(*n);
        }
    }
    // A scalar has been consumed by now, so a position filled in here lies behind it.
    return fix(json_invalid_type(found, expected));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == 't' || *p == 'f') {
        eat();
        KIVO_JSON_TRY(parse_ident(*p == 't' ? "rue" : "alse"));
        // `p` is a copy taken before `eat`, so it still holds the first letter after the word has
        // been read.
        return *p == 't';
    }
    return invalid_type_ahead(expected);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '"') {
        eat();
        return parse_string(true);
    }
    return invalid_type_ahead(expected);
}

// Tells a wrong range from a wrong type. With `max` at 255, both 300 and -1 are invalid values,
// while 1.5 is an invalid type. So are 1.0, "-0" and integers beyond 64 bits, because
// `parse_number` classes them as floating point.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_json_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= max) return n->u;
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Signed: return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Float: break;
    }
    return fix(json_invalid_type(describe(*n), expected));
}

// Works like `read_unsigned`, with a lower bound as well. Narrower integer types can share it by
// passing their limits: with -128 and 127, both 200 and -129 are invalid values.
JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_json_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned:
            // The comparison is made unsigned so that values above the signed range fail it rather
            // than wrap. This needs a `max` that is not negative; a negative one would turn into a
            // huge bound.
            if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Signed:
            if (n->i >= min && n->i <= max) return n->i;
            return fix(json_invalid_value(describe(*n), expected));
        case Number::Kind::Float: break;
    }
    return fix(json_invalid_type(describe(*n), expected));
}

JsonResult<std::uint64_t> JsonReader::read_u64(std::string_view expected) {
    return read_unsigned(std::numeric_limits<std::uint64_t>::max(), expected);
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
    return read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), expected);
}

// Accepts integers too. Beyond 2^53 they may round: 9007199254740993 becomes 9007199254740992.
JsonResult<double> JsonReader::read_f64(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p != '-' && !is_json_digit(*p)) return invalid_type_ahead(expected);
    if (*p == '-') eat();
    auto n = parse_number(*p != '-');
    if (!n.ok()) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n->u);
        case Number::Kind::Signed: return static_cast<double>(n->i);
        case Number::Kind::Float: return n->f;
    }
    return 0.0;
}

// False means that nothing but white space was consumed, so the caller can go on to read the real
// value. The end of the text also gives false and is left for that next read to report. Once an n
// is seen the word must be null, and anything else is an error.
JsonResult<bool> JsonReader::read_null() {
    if (skip_ws() != 'n') return false;
    eat();
    KIVO_JSON_TRY(parse_ident("ull"));
    return true;
}

// Unlike `read_null`, this requires the null: any other value is an error, not a false result.
JsonStatus JsonReader::read_unit(std::string_view expected) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == 'n') {
        eat();
        return parse_ident("ull");
    }
    return invalid_type_ahead(expected);
}

JsonResult<std::size_t> JsonReader::read_variant_identifier(std::span<const std::string_view> names,
                                                            std::string_view expected) {
    auto text = read_string(expected);
    if (!text.ok()) return std::move(text).error();
    // The result is the position in `names`, so the order of that list is part of the contract
    // with the caller. A string that matches none is reported after its closing quote.
    if (auto index = find_json_name(names, *text)) return *index;
    return fix(json_unknown_variant(*text, names));
}

// Accepts a variant without data in two forms, "name" or {"name": null}, and returns the same
// index for both. The object form must hold exactly one member.
JsonResult<std::size_t> JsonReader::read_variant(std::span<const std::string_view> names) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '"') return read_variant_identifier(names);
    if (*p != '{') return peek_error(std::string(kExpectedValue));
    // Entered before the brace is eaten, so a depth error points at the brace.
    KIVO_JSON_TRY(enter());
    eat();
    auto index = read_variant_identifier(names);
    if (!index.ok()) return index;
    KIVO_JSON_TRY(parse_colon());
    KIVO_JSON_TRY(read_unit());
    leave();
    // After the null only the closing brace may follow; a comma or second member ends in an error.
    const auto close = skip_ws();
    if (!close) return error(std::string(kEofObject));
    if (*close != '}') return error(std::string(kExpectedValue));
    eat();
    return index;
}

// Runs after the object's callback has finished. `ObjectAccess::next_key` stops in front of the
// closing brace, and this consumes it. Should the callback stop earlier, the byte it left decides
// the message.
JsonStatus JsonReader::end_object() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofObject));
    if (*p == '}') {
        eat();
        return {};
    }
    return peek_error(std::string(*p == ',' ? kTrailingComma : kTrailingCharacters));
}

JsonStatus JsonReader::end_array() {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofList));
    if (*p == ']') {
        eat();
        return {};
    }
    // Looks past the comma to choose the message: "[1,]" has a trailing comma, whereas a further
    // element that the callback left unread counts as trailing characters.
    if (*p == ',') {
        eat();
        if (skip_ws() == ']') return peek_error(std::string(kTrailingComma));
    }
    return peek_error(std::string(kTrailingCharacters));
}

// Returns the next key, or an empty optional at the closing brace, which stays unread for
// `end_object`. After each key the caller must call `colon` and read or skip the value before
// asking again, since the next call expects a comma or the brace.
JsonResult<std::optional<std::string>> JsonReader::ObjectAccess::next_key() {
    JsonReader& r = reader_;
    auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofObject));
    if (*p == '}') return std::optional<std::string>();
    // A comma is accepted only between members. In "{,": `first_` is still set, so the comma is
    // not eaten and fails below as a key that is not a string.
    if (*p == ',' && !first_) {
        r.eat();
        p = r.skip_ws();
    } else if (first_) {
        first_ = false;
    } else {
        return r.peek_error(std::string(kExpectedCommaOrObjectEnd));
    }
    if (!p) return r.peek_error(std::string(kEofValue));
    if (*p == '}') return r.peek_error(std::string(kTrailingComma));
    if (*p != '"') return r.peek_error(std::string(kKeyMustBeString));
    r.eat();
    auto key = r.parse_string(true);
    if (!key.ok()) return std::move(key).error();
    return std::optional<std::string>(std::move(key).value());
}

JsonStatus JsonReader::ObjectAccess::colon() { return reader_.parse_colon(); }

// True means that an element should follow, and the caller must read it before calling again. The
// separating comma is consumed here, the closing bracket is not. After the opening bracket any
// other byte gives true, so in "[,1]" the element read itself meets the comma.
JsonResult<bool> JsonReader::ArrayAccess::has_next() {
    JsonReader& r = reader_;
    const auto p = r.skip_ws();
    if (!p) return r.peek_error(std::string(kEofList));
    if (*p == ']') return false;
    if (first_) {
        first_ = false;
        return true;
    }
    if (*p != ',') return r.peek_error(std::string(kExpectedCommaOrListEnd));
    r.eat();
    const auto q = r.skip_ws();
    if (!q) return r.peek_error(std::string(kEofValue));
    if (*q == ']') return r.peek_error(std::string(kTrailingComma));
    return true;
}

// Hands the content to the callback for the bracket found. An empty callback means that shape is
// not accepted, and the value then falls through to the type error at the end.
JsonStatus JsonReader::read_compound(std::string_view expected, const ObjectFn& on_object, const ArrayFn& on_array) {
    const auto p = skip_ws();
    if (!p) return peek_error(std::string(kEofValue));
    if (*p == '[' && on_array) {
        KIVO_JSON_TRY(enter());
        eat();
        ArrayAccess access(*this);
        auto visited = on_array(access);
        // The level is left and the closing bracket tried even when the callback failed, which
        // keeps the depth count balanced.
        leave();
        auto closed = end_array();
        return fix(!visited.ok() ? std::move(visited) : std::move(closed));
    }
    if (*p == '{' && on_object) {
        KIVO_JSON_TRY(enter());
        eat();
        ObjectAccess access(*this);
        auto visited = on_object(access);
        leave();
        auto closed = end_object();
        // The callback's error wins over one about the closing brace, which is often just a result
        // of stopping early. `fix` comes last, so an error without a position, such as one raised
        // after all members were read, is placed behind the brace.
        return fix(!visited.ok() ? std::move(visited) : std::move(closed));
    }
    return invalid_type_ahead(expected);
}

}  // namespace kivo
