// The `req` reader: a SAX pass keeps every member (duplicates included), then the value is matched
// against the ApiRequest shape, as an object or as an array of its six fields.
#include "api_request.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.h"
#include "json_describe.h"

namespace brevlo {
namespace {

struct Node {
    enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object } type = Type::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    std::string text;                                // string value
    std::vector<Node> items;                         // array items
    std::vector<std::pair<std::string, Node>> members;  // object members, duplicates kept

    Node() {}  // user-provided, so clang 14 (the fuzz build) accepts the recursive member types
};

std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::null: return describe_null();
        case Node::Type::boolean: return describe_bool(n.boolean);
        case Node::Type::integer: return describe_integer(n.integer);
        case Node::Type::unsigned_integer: return describe_unsigned(n.unsigned_integer);
        case Node::Type::floating: return describe_float(n.floating);
        case Node::Type::string: return describe_string(n.text);
        case Node::Type::array: return describe_sequence();
        default: return describe_map();
    }
}

// Builds a Node tree from SAX events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Node root;

    bool null() override { return put(Node{}); }
    bool boolean(bool v) override { Node n; n.type = Node::Type::boolean; n.boolean = v; return put(std::move(n)); }
    bool number_integer(number_integer_t v) override {
        Node n; n.type = Node::Type::integer; n.integer = v; return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n; n.type = Node::Type::unsigned_integer; n.unsigned_integer = v; return put(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Node n; n.type = Node::Type::floating; n.floating = v; return put(std::move(n));
    }
    bool string(string_t& v) override { Node n; n.type = Node::Type::string; n.text = std::move(v); return put(std::move(n)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { Node n; n.type = Node::Type::object; return open(std::move(n)); }
    bool key(string_t& k) override { if (!skipped_) pending_key_ = std::move(k); return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { Node n; n.type = Node::Type::array; return open(std::move(n)); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Places a finished value in its container; returns where it landed.
    Node* place(Node&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            return &root;
        }
        Node& parent = *stack_.back();
        if (parent.type == Node::Type::array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key_), std::move(n));
        return &parent.members.back().second;
    }
    bool put(Node&& n) {
        if (!skipped_) place(std::move(n));
        return true;
    }
    // Containers deeper than the reader looks are kept empty (their type is all it describes), so the
    // tree stays shallow: it is freed recursively, and page text nested a million deep must not
    // exhaust a worker's stack.
    bool open(Node&& n) {
        if (skipped_ || stack_.size() >= kept_depth) {
            if (!skipped_) place(std::move(n));
            ++skipped_;
        } else {
            stack_.push_back(place(std::move(n)));
        }
        return true;
    }
    bool close() {
        if (skipped_) --skipped_;
        else stack_.pop_back();
        return true;
    }

    // The argument object, `req`, `form`, a pair: the deepest container whose members the reader reads.
    static constexpr std::size_t kept_depth = 4;
    std::vector<Node*> stack_;  // open containers; each lives in its parent's vector, untouched while open
    std::size_t skipped_ = 0;   // open containers below kept_depth
    std::string pending_key_;
};

using Reason = std::optional<std::string>;  // an error reason, or nullopt when the value was read

Reason invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

Reason read_text(const Node& n, std::string& out) {
    if (n.type != Node::Type::string) return invalid_type(describe(n), "a string");
    out = n.text;
    return std::nullopt;
}

Reason read_optional_text(const Node& n, std::optional<std::string>& out) {
    if (n.type == Node::Type::null) {
        out.reset();
        return std::nullopt;
    }
    std::string text;
    if (auto bad = read_text(n, text)) return bad;
    out = std::move(text);
    return std::nullopt;
}

Reason read_form(const Node& n, std::optional<FormPairs>& out) {
    if (n.type == Node::Type::null) {
        out.reset();
        return std::nullopt;
    }
    if (n.type != Node::Type::array) return invalid_type(describe(n), "a sequence");
    FormPairs pairs;
    for (const Node& pair : n.items) {
        if (pair.type != Node::Type::array) return invalid_type(describe(pair), "a tuple of size 2");
        std::string parts[2];
        for (std::size_t k = 0; k < pair.items.size() && k < 2; ++k)
            if (auto bad = read_text(pair.items[k], parts[k])) return bad;
        if (pair.items.size() < 2) return invalid_length(pair.items.size(), "a tuple of size 2");
        if (pair.items.size() > 2) return invalid_length(pair.items.size(), "fewer elements in array");
        pairs.emplace_back(std::move(parts[0]), std::move(parts[1]));
    }
    out = std::move(pairs);
    return std::nullopt;
}

constexpr std::string_view field_names[6] = {"method", "path", "workspace", "token", "json", "form"};

Reason read_field(std::size_t index, const Node& n, ApiRequest& req) {
    switch (index) {
        case 0: return read_text(n, req.method);
        case 1: return read_text(n, req.path);
        case 2: return read_text(n, req.workspace);
        case 3: return read_optional_text(n, req.token);
        case 4: return read_optional_text(n, req.json);
        default: return read_form(n, req.form);
    }
}

Reason read_request(const Node& n, ApiRequest& req) {
    if (n.type == Node::Type::object) {
        bool seen[6] = {};
        for (const auto& [key, value] : n.members) {
            std::size_t index = 0;
            while (index < 6 && field_names[index] != key) ++index;
            if (index == 6) continue;  // unknown members are skipped, whatever they hold
            if (seen[index]) return "duplicate field `" + key + "`";
            seen[index] = true;
            if (auto bad = read_field(index, value, req)) return bad;
        }
        for (std::size_t index = 0; index < 3; ++index)
            if (!seen[index]) return "missing field `" + std::string(field_names[index]) + "`";
        return std::nullopt;
    }
    if (n.type == Node::Type::array) {
        for (std::size_t index = 0; index < n.items.size() && index < 6; ++index)
            if (auto bad = read_field(index, n.items[index], req)) return bad;
        if (n.items.size() < 6) return invalid_length(n.items.size(), "struct ApiRequest with 6 elements");
        if (n.items.size() > 6) return invalid_length(n.items.size(), "fewer elements in array");
        return std::nullopt;
    }
    return invalid_type(describe(n), "struct ApiRequest");
}

}  // namespace

ApiRequestRead read_api_request(const CommandPayload& payload) {
    ApiRequestRead result;
    auto fail = [&](std::string reason) {
        result.error = arg_error("api", "req", reason);
        return result;
    };
    if (payload.is_bytes())
        return fail("command api expected a value for key req but the IPC call used a bytes payload");

    TreeBuilder builder;
    const std::string text = repair_lone_surrogates(payload.data);
    const bool parsed = nlohmann::json::sax_parse(text, &builder);
    const Node* req = nullptr;
    if (parsed && builder.root.type == Node::Type::object)
        for (const auto& [key, value] : builder.root.members)
            if (key == "req") req = &value;  // the last one counts
    if (!req) return fail("command api missing required key req");

    ApiRequest request;
    if (auto bad = read_request(*req, request)) return fail(*bad);
    result.request = std::move(request);
    return result;
}

}  // namespace brevlo
