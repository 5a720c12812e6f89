// One walk over a value: skipping it, capturing its text, or reading it into a tree; and the
// bounded parse of a whole text.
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

// ---- One walk over a value ----------------------------------------------------------------
// Skipping, capturing and reading a value into a tree are one walk, with the open brackets on a
// stack so that a deep value cannot exhaust the program's stack. A skim (skipping an unknown
// member) checks strings and numbers for their syntax only, does not count nesting, and after a
// comma reports what is missing there ("expected value", "key must be a string"); a check (the
// other two) wants UTF-8 strings and numbers in range, counts nesting against the limit, and names
// a comma before a closing bracket ("trailing comma"). The sink hears each scalar, key and bracket.

namespace {

// A sink that keeps nothing.
struct DropValue {
    void null() {}
    void boolean(bool) {}
    void string(std::string&&) {}
    template <class Number>
    void number(const Number&) {}
    void open(char) {}
    void key_is(std::string&&) {}
    void close() {}
};

// A sink that builds the value as a tree; of a member given twice the last one counts.
template <class Json>
struct BuildTree {
    struct Level {
        Json value;
        std::string key;  // the member the level is the value of, in an enclosing object
    };
    std::vector<Level> levels;
    std::string key;
    Json done;

    void put(Json value) {
        if (levels.empty()) {
            done = std::move(value);
        } else if (Json& top = levels.back().value; top.is_array()) {
            top.push_back(std::move(value));
        } else {
            top[key] = std::move(value);
        }
    }
    void null() { put(Json(nullptr)); }
    void boolean(bool value) { put(Json(value)); }
    void string(std::string&& value) { put(Json(std::move(value))); }
    template <class Number>
    void number(const Number& n) {
        switch (n.kind) {
            case Number::Kind::Unsigned: put(Json(n.u)); return;
            case Number::Kind::Signed: put(Json(n.i)); return;
            case Number::Kind::Float: put(Json(n.f)); return;
        }
    }
    void open(char bracket) { levels.push_back({bracket == '[' ? Json::array() : Json::object(), std::move(key)}); }
    void key_is(std::string&& name) { key = std::move(name); }
    void close() {
        Level level = std::move(levels.back());
        levels.pop_back();
        key = std::move(level.key);
        put(std::move(level.value));
    }
};

}  // namespace

template <class Sink>
JsonStatus JsonReader::walk_value(Walk walk, Sink& sink) {
    const bool check = walk == Walk::Check;
    std::string stack;
    while (true) {
        const auto p = skip_ws();
        if (!p) return peek_error(std::string(kEofValue));
        bool opened = false;
        switch (*p) {
            case 'n':
                eat();
                KIVO_JSON_TRY(parse_ident("ull"));
                sink.null();
                break;
            case 't':
            case 'f':
                eat();
                KIVO_JSON_TRY(parse_ident(*p == 't' ? "rue" : "alse"));
                sink.boolean(*p == 't');
                break;
            case '"':
                eat();
                if (check) {
                    auto text = parse_string(true);
                    if (!text.ok()) return std::move(text).error();
                    sink.string(std::move(text).value());
                } else {
                    KIVO_JSON_TRY(skip_string());
                }
                break;
            case '[':
            case '{':
                if (check) KIVO_JSON_TRY(enter());
                eat();
                stack.push_back(static_cast<char>(*p));
                sink.open(static_cast<char>(*p));
                opened = true;
                break;
            default:
                if (*p == '-')
                    eat();
                else if (!is_json_digit(*p))
                    return peek_error(std::string(kExpectedValue));
                if (check) {
                    auto n = parse_number(*p != '-');
                    if (!n.ok()) return std::move(n).error();
                    sink.number(*n);
                } else {
                    KIVO_JSON_TRY(skip_number());
                }
        }
        // Close the levels that end here, then step to the next value: past a comma, and in an
        // object past the member's key and colon.
        bool after_value = !opened;
        while (true) {
            if (stack.empty()) return {};
            const char frame = stack.back();
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
            if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                eat();
                stack.pop_back();
                if (check) leave();
                sink.close();
                after_value = true;
                continue;
            }
            if (!after_value) break;  // the level's first element or member
            if (*q != ',')
                return peek_error(std::string(frame == '[' ? kExpectedCommaOrListEnd : kExpectedCommaOrObjectEnd));
            eat();
            if (check) {
                const auto next = skip_ws();
                if (!next) return peek_error(std::string(kEofValue));
                if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{'))
                    return peek_error(std::string(kTrailingComma));
            }
            break;
        }
        if (stack.back() == '{') {
            const auto q = skip_ws();
            if (!q) return peek_error(std::string(kEofObject));
            if (*q != '"') return peek_error(std::string(kKeyMustBeString));
            eat();
            if (check) {
                auto name = parse_string(true);
                if (!name.ok()) return std::move(name).error();
                sink.key_is(std::move(name).value());
            } else {
                KIVO_JSON_TRY(skip_string());
            }
            KIVO_JSON_TRY(parse_colon());
        }
    }
}

JsonStatus JsonReader::skip_value() {
    DropValue drop;
    return walk_value(Walk::Skim, drop);
}

JsonResult<std::string_view> JsonReader::capture_value() {
    skip_ws();
    const std::size_t start = index_;
    DropValue drop;
    KIVO_JSON_TRY(walk_value(Walk::Check, drop));
    return text_.substr(start, index_ - start);
}

template <class Json>
JsonResult<Json> JsonReader::read_tree() {
    BuildTree<Json> tree;
    KIVO_JSON_TRY(walk_value(Walk::Check, tree));
    return std::move(tree.done);
}

JsonResult<nlohmann::json> JsonReader::read_json_value() { return read_tree<nlohmann::json>(); }
JsonResult<nlohmann::ordered_json> JsonReader::read_ordered_json_value() { return read_tree<nlohmann::ordered_json>(); }

nlohmann::json parse_json_bounded(std::string_view text, int max_depth, bool& too_deep) {
    too_deep = false;
    using Event = nlohmann::json::parse_event_t;
    return nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, Event event, nlohmann::json&) {
            if ((event == Event::object_start || event == Event::array_start) && depth > max_depth) {
                too_deep = true;
                return false;
            }
            return true;
        },
        false);
}

}  // namespace kivo
