/*
 * Turns a comma-separated list of names into depth filters and runs them over K images in place.
 * The constructor makes sure the handle library is there and fetches its default parameters, which
 * stay the same for the object's life. Each call to apply then passes the image through the
 * filters in list order, so a later filter sees what an earlier one left. Only the temporal filter
 * carries state from one image to the next.
 */
#include "tools/quorvan/common/filters.h"

#include <stdexcept>

#include "quorvan.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/handle_library.h"

namespace quorvan {

namespace {

// Both the parser and the help text walk this array. A new filter needs an entry here as well as a
// case in DepthFilterName and in apply; without the entry its name is refused as unknown.
constexpr DepthFilter kAll[] = {DepthFilter::Clip, DepthFilter::Flying, DepthFilter::Spatial, DepthFilter::Temporal,
                                DepthFilter::Fill};

} // namespace

const char *DepthFilterName(DepthFilter filter)
{
    switch (filter) {
    case DepthFilter::Clip: return "clip";
    case DepthFilter::Flying: return "flying";
    case DepthFilter::Spatial: return "spatial";
    case DepthFilter::Temporal: return "temporal";
    case DepthFilter::Fill: return "fill";
    }
    return "?";
}

std::string DepthFilterNames()
{
    std::string names;
    for (DepthFilter f : kAll) names += std::string(names.empty() ? "" : ", ") + DepthFilterName(f);
    return names;
}

std::optional<std::vector<DepthFilter>> DepthFiltersFromList(const std::string &text)
{
    std::vector<DepthFilter> filters;
    size_t start = 0;
    while (true) {
        // For "clip,fill" the comma is at 4, so the first item is "clip" and start becomes 5; no
        // further comma is found and "fill" is the last item. With "clip," start equals the
        // length, which substr allows, and the empty item matches no name.
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::optional<DepthFilter> found;
        for (DepthFilter f : kAll)
            if (item == DepthFilterName(f)) found = f;
        if (!found) return std::nullopt;
        for (DepthFilter f : filters)
            if (f == *found) return std::nullopt;
        filters.push_back(*found);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return filters;
}

struct DepthFilters::Library {
    quorvan_filter_params params{};
    // One per sample, all zero: no history yet. Sized once, reused every frame.
    std::vector<quorvan_temporal_state> temporal;
};

DepthFilters::DepthFilters(std::vector<DepthFilter> filters)
    : filters_(std::move(filters)), library_(std::make_unique<Library>())
{
    // quorvan.exe loads quorvan.dll only when needed: here, before the first frame, saying what is missing.
    RequireHandleLibrary();
    const int r = Device::filterDefaults(&library_->params);
    if (r != QUORVAN_OK)
        throw std::runtime_error(
            "the depth filters are not at hand (quorvan_filter_defaults: " + Device::handleResultText(r) + ")");
    // Without the temporal filter the vector stays empty, and apply never hands it out.
    for (DepthFilter f : filters_)
        if (f == DepthFilter::Temporal) library_->temporal.assign(QUORVAN_KN_SAMPLES, quorvan_temporal_state{});
}

// Defined here because the unique_ptr needs the complete Library type to delete it, and the header
// only declares that type.
DepthFilters::~DepthFilters() = default;

std::vector<std::string> DepthFilters::names() const
{
    std::vector<std::string> names;
    for (DepthFilter f : filters_) names.push_back(DepthFilterName(f));
    return names;
}

std::string DepthFilters::apply(uint16_t *k, size_t samples)
{
    // The temporal memory is of a whole K image; the others check the size themselves.
    if (samples != QUORVAN_KN_SAMPLES) return "the depth filters take a K image of 160 x 120 samples";
    const auto n = static_cast<uint32_t>(samples);
    const quorvan_filter_params &p = library_->params;
    // Stops at the first failure, so the filters after it do not run on that image.
    for (DepthFilter f : filters_) {
        int r = QUORVAN_OK;
        switch (f) {
        case DepthFilter::Clip: r = Device::filterClip(k, n, p.clip); break;
        case DepthFilter::Flying: r = Device::filterFlyingPixels(k, n, p.flying); break;
        case DepthFilter::Spatial: r = Device::filterSpatial(k, n, p.spatial); break;
        case DepthFilter::Temporal: r = Device::filterTemporal(k, n, p.temporal, library_->temporal.data()); break;
        case DepthFilter::Fill: r = Device::filterFillHoles(k, n, p.hole_fill); break;
        }
        if (r != QUORVAN_OK)
            return std::string("the depth filter ") + DepthFilterName(f) + " failed: " + Device::handleResultText(r);
    }
    return std::string();
}

} // namespace quorvan
