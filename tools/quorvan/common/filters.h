// The depth filters of --filter: the handle library's filters of a K image
// (docs/depth.md, "Depth filters") in the order the user lists them, each
// with the library's defaults, and the temporal filter's memory of one
// stream kept from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvan {

enum class DepthFilter { Clip, Flying, Spatial, Temporal, Fill };

const char *DepthFilterName(DepthFilter filter); // "clip", "flying", "spatial", "temporal", "fill"
// The names for help and messages: "clip, flying, spatial, temporal, fill".
std::string DepthFilterNames();
// A list of names separated by commas, in the order of use; nothing for an
// unknown name, an empty item or a filter named twice (the temporal
// filter's memory is of one pass).
std::optional<std::vector<DepthFilter>> DepthFiltersFromList(const std::string &text);

// One stream's filters: the temporal memory follows its frames, so one
// object per sensor, fed that sensor's complete K images in their order, on
// one thread at a time.
class DepthFilters {
public:
    // Asks the library for the defaults: throws std::runtime_error, with
    // the library's words, when it cannot give them (on Windows, no
    // quorvan.dll beside quorvan.exe).
    explicit DepthFilters(std::vector<DepthFilter> filters);
    ~DepthFilters();
    DepthFilters(const DepthFilters &) = delete;
    DepthFilters &operator=(const DepthFilters &) = delete;

    const std::vector<DepthFilter> &filters() const { return filters_; }
    std::vector<std::string> names() const;
    // Filters the K image in place, each filter in turn: "" when done, else
    // the failing filter and the library's words (the image is then
    // partly filtered). Nothing is allocated.
    std::string apply(uint16_t *k, size_t samples);

private:
    struct Library; // the library's records: only filters.cpp sees quorvan.h
    std::vector<DepthFilter> filters_;
    std::unique_ptr<Library> library_;
};

} // namespace quorvan
