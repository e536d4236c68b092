/*
 * Translates the frame enums to the names, labels and sample counts used elsewhere.
 */
#include "tools/quorvan/common/frame.h"

#include "Quorvandll.h"

namespace quorvan {

// The match is exact, so "H" or "KN" gives nothing.
std::optional<Kind> KindFromName(const std::string &name)
{
    if (name == "h") return Kind::H;
    if (name == "k") return Kind::K;
    if (name == "kn") return Kind::KN;
    return std::nullopt;
}

const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::H: return "h";
    case Kind::K: return "k";
    default: return "kn";
    }
}

const char *KindLabel(Kind kind)
{
    switch (kind) {
    case Kind::H: return "H";
    case Kind::K: return "K";
    default: return "K+N";
    }
}

const char *ImageCall(Kind kind)
{
    switch (kind) {
    case Kind::H: return "GetImageH";
    case Kind::K: return "GetImageK";
    default: return "GetImageKN";
    }
}

// K and K+N have the same first image; only H differs.
size_t FirstSamples(Kind kind)
{
    return kind == Kind::H ? QV_H_SAMPLES : QV_KN_SAMPLES;
}

// 0 means there is no second image to make room for.
size_t SecondSamples(Kind kind)
{
    return kind == Kind::KN ? QV_KN_SAMPLES : 0;
}

const char *FateName(Fate fate)
{
    switch (fate) {
    case Fate::Pending: return "pending";
    case Fate::Written: return "written";
    case Fate::Failed: return "failed";
    case Fate::QueueFull: return "queue-full";
    // This covers Fate::WriteFailed; a value added to the enum would also get this name until it
    // has a case.
    default: return "write-failed";
    }
}

} // namespace quorvan
