/*
 * Adds one feature name to the engine's feature switches in a space-separated flag string: the
 * string is split into words with their offsets, scanned for disabling and enabling switches, and
 * the name is inserted into the last enabling switch or appended as a new one.
 */
#include "engine_flags.h"

#include <vector>

namespace brevlo {
namespace {

constexpr std::string_view kEnable = "--enable-features=";
constexpr std::string_view kDisable = "--disable-features=";

struct Word {
    std::size_t at;
    std::string_view text;
};

// Splits on single spaces only, recording each word's offset so the caller can insert right after
// it; runs of spaces yield no empty words.
std::vector<Word> words(std::string_view s) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back({start, s.substr(start, i - start)});
    }
    return out;
}

bool lists(std::string_view list, std::string_view feature) {
    std::size_t i = 0;
    // The <= lets an empty list or a trailing comma yield one empty item; "A<T,B:x/y" matches both
    // A and B.
    while (i <= list.size()) {
        std::size_t comma = list.find(',', i);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(i, comma - i);
        // A feature may carry a field trial ("Name<Trial") or parameters ("Name:k/v").
        item = item.substr(0, item.find_first_of("<:"));
        if (item == feature) return true;
        i = comma + 1;
    }
    return false;
}

}  // namespace

std::string with_engine_feature(std::string_view flags, std::string_view feature) {
    const Word* last_enable = nullptr;
    const auto all = words(flags);
    for (const Word& w : all) {
        if (w.text.starts_with(kDisable) && lists(w.text.substr(kDisable.size()), feature)) return std::string(flags);
        if (w.text.starts_with(kEnable)) last_enable = &w;
    }
    if (!last_enable) {
        std::string out(flags);
        if (!out.empty() && out.back() != ' ') out += ' ';
        return out.append(kEnable).append(feature);
    }
    const std::string_view list = last_enable->text.substr(kEnable.size());
    if (lists(list, feature)) return std::string(flags);
    std::string out(flags);
    const std::size_t end = last_enable->at + last_enable->text.size();
    // "--enable-features=A" becomes "--enable-features=A,F", an empty list gets just F, and any
    // text after that word stays in place.
    out.insert(end, list.empty() ? std::string(feature) : "," + std::string(feature));
    return out;
}

}  // namespace brevlo
