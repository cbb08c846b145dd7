// The generic argument intake shared by every command.
#include "args.h"

#include <set>
#include <vector>

#include "json_describe.h"
#include "text_codec.h"

namespace brevlo {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1 when there is none.
long escape_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(text[at + k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

}  // namespace

std::string repair_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
            continue;
        }
        const long unit = escape_unit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Any other escape (or a stray backslash): copy it and the character it escapes whole,
            // so an escaped backslash never starts a \u escape.
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit <= 0xDBFF) {
            const long low = escape_unit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out += "\\uFFFD";
        i += 6;
    }
    return out;
}

std::optional<std::string> sole_text_member(std::string_view text, std::string_view key) {
    // {"key":"
    const std::size_t head = key.size() + 5;
    if (text.size() < head + 2 || text.substr(0, 2) != "{\"" || text.substr(2, key.size()) != key ||
        text.substr(key.size() + 2, 3) != "\":\"" || text.substr(text.size() - 2) != "\"}")
        return std::nullopt;
    for (char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    const std::string_view body = text.substr(head, text.size() - head - 2);
    if (!is_valid_utf8(body)) return std::nullopt;

    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        // Copy the run up to the next escape; a quote or a control character here is no string we take.
        std::size_t j = i;
        while (j < body.size() && body[j] != '\\') {
            const auto c = static_cast<unsigned char>(body[j]);
            if (c == '"' || c < 0x20) return std::nullopt;
            ++j;
        }
        out.append(body.substr(i, j - i));
        if (j == body.size()) break;
        if (j + 1 >= body.size()) return std::nullopt;
        i = j + 2;
        switch (body[j + 1]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const long unit = escape_unit(body, j);
                if (unit < 0) return std::nullopt;
                i = j + 6;
                std::uint32_t cp = static_cast<std::uint32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const long low = escape_unit(body, i);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                             (static_cast<std::uint32_t>(low) - 0xDC00);
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                append_utf8(out, cp);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

namespace {

// Builds the argument object from a SAX pass, the way the DOM reader would (of duplicate keys the last
// counts, in the place of the first), except that containers nested deeper than kept_depth are kept
// empty: their type is all a reader describes of them, and a shallow tree is copied and freed without
// deep recursion, whatever the page sent. The top-level keys whose values lost content are remembered.
class ShallowTree final : public nlohmann::json_sax<ArgValue> {
public:
    ArgValue root;
    std::set<std::string, std::less<>> clipped;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(ArgValue::object()); }
    bool key(string_t& k) override {
        if (skipped_) return true;
        if (stack_.size() == 1) {
            clipped.erase(k);  // a repeated key starts afresh
            top_key_ = k;
        }
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(ArgValue::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    ArgValue* place(ArgValue&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        ArgValue& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(ArgValue&& v) {
        if (!skipped_) place(std::move(v));
        return true;
    }
    bool open(ArgValue&& v) {
        if (skipped_) {
            ++skipped_;
        } else if (stack_.size() >= kept_depth) {
            place(std::move(v));
            clipped.insert(top_key_);  // kept_depth > 1: this lies inside a top-level member
            ++skipped_;
        } else {
            stack_.push_back(place(std::move(v)));
        }
        return true;
    }
    bool close() {
        if (skipped_) --skipped_;
        else stack_.pop_back();
        return true;
    }

    // The argument object and what the readers look into (the notification's `options`), with room.
    static constexpr std::size_t kept_depth = 32;
    std::vector<ArgValue*> stack_;  // open containers; each lives in its parent, untouched while open
    std::size_t skipped_ = 0;       // open containers below kept_depth
    ArgValue* member_ = nullptr;    // where the value after a key goes
    std::string top_key_;
};

ShallowTree read_tree(std::string_view json_text) {
    ShallowTree tree;
    if (!ArgValue::sax_parse(repair_lone_surrogates(json_text), &tree) || !tree.root.is_object()) {
        tree.root = ArgValue::object();
        tree.clipped.clear();
    }
    return tree;
}

}  // namespace

ArgValue parse_args_object(std::string_view json_text) { return std::move(read_tree(json_text).root); }

ArgReader::ArgReader(std::string_view command, const CommandPayload& payload)
    : command_(command), bytes_(payload.is_bytes()), object_(ArgValue::object()) {
    if (bytes_) return;
    ShallowTree tree = read_tree(payload.data);
    object_ = std::move(tree.root);
    clipped_ = std::move(tree.clipped);
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
    return arg_error(command_, key, reason);
}

const ArgValue* ArgReader::find(std::string_view key, std::string& error_out) const {
    if (bytes_) {
        error_out = error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload");
        return nullptr;
    }
    const auto it = object_.find(key);
    if (it == object_.end()) {
        error_out = error(key, "command " + command_ + " missing required key " + std::string(key));
        return nullptr;
    }
    return &*it;
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
    ArgResult<std::string> result;
    const ArgValue* v = find(key, result.error);
    if (!v) return result;
    if (!v->is_string()) {
        result.error = error(key, invalid_type(describe_value_of(*v), "a string"));
        return result;
    }
    result.value = v->get<std::string>();
    return result;
}

ArgResult<bool> ArgReader::boolean(std::string_view key) const {
    ArgResult<bool> result;
    const ArgValue* v = find(key, result.error);
    if (!v) return result;
    if (!v->is_boolean()) {
        result.error = error(key, invalid_type(describe_value_of(*v), "a boolean"));
        return result;
    }
    result.value = v->get<bool>();
    return result;
}

ArgResult<ArgValue> ArgReader::value(std::string_view key) const {
    ArgResult<ArgValue> result;
    const ArgValue* v = find(key, result.error);
    if (!v) return result;
    if (clipped_.contains(key)) {
        result.error = error(key, "recursion limit exceeded");
        return result;
    }
    result.value = *v;
    return result;
}

}  // namespace brevlo
