// The commands the page's source calls, read from the source itself: for the tests that hold the
// program's command tables to what the page sends (names, their order, the argument keys).
#pragma once

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

// One call: the command's name and the keys of the argument records in the call.
struct PageCall {
    std::string name;
    std::set<std::string> keys;
};

// The keys of the object literals in a call's argument text: `{ id, title }`, `{ seconds: seconds ?? null }`,
// `testedOnly ? { testedOnly: true } : undefined`. A key is the name that starts an entry of a literal.
inline std::set<std::string> literal_keys(std::string_view args) {
    std::set<std::string> keys;
    int depth = 0;  // brackets of any kind, inside the argument text
    bool in_literal = false, at_entry = false;
    auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        if (c == '{' && depth == 0) {
            in_literal = at_entry = true;
            ++depth;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) in_literal = false;
            continue;
        }
        if (!in_literal || depth != 1) continue;
        if (c == ',') {
            at_entry = true;
        } else if (at_entry && is_name(c) && !std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = i;
            while (end < args.size() && is_name(args[end])) ++end;
            keys.insert(std::string(args.substr(i, end - i)));
            at_entry = false;
            i = end - 1;
        }
    }
    return keys;
}

// The calls of `callee` with a literal name in `text`, in their order: `callee<T>("name", { keys })` or
// `callee("name")`. Type arguments may nest (`command<Array<Item>>("name")`).
inline std::vector<PageCall> page_calls(std::string_view text, std::string_view callee) {
    std::vector<PageCall> calls;
    for (std::size_t at = text.find(callee); at != std::string_view::npos; at = text.find(callee, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        std::size_t i = at + callee.size();
        if (i < text.size() && text[i] == '<') {
            int depth = 0;
            for (; i < text.size(); ++i) {
                if (text[i] == '<') ++depth;
                if (text[i] == '>' && --depth == 0) break;
            }
            ++i;
        }
        if (text.compare(i, 2, "(\"") != 0) continue;
        const std::size_t end = text.find('"', i + 2);
        // The rest of the call, up to its closing parenthesis.
        std::size_t close = end + 1;
        for (int depth = 1; close < text.size(); ++close) {
            if (text[close] == '(') ++depth;
            if (text[close] == ')' && --depth == 0) break;
        }
        calls.push_back(
            {std::string(text.substr(i + 2, end - i - 2)), literal_keys(text.substr(end + 1, close - end - 1))});
    }
    return calls;
}

// A file of the source tree, whole ("" when it cannot be read).
inline std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/" + relative);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The keys a table row declares ("id title").
inline std::set<std::string> declared_keys(std::string_view keys) {
    std::set<std::string> out;
    for (std::size_t at = 0; at < keys.size();) {
        const std::size_t space = std::min(keys.find(' ', at), keys.size());
        if (space > at) out.insert(std::string(keys.substr(at, space - at)));
        at = space + 1;
    }
    return out;
}

}  // namespace kivo::testing
