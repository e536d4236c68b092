/*
 * Converts the image choice to its short name and back, with the same three words both ways.
 */
#include "tools/quorvan/view/view_types.h"

namespace quorvan::view {

const char *ImagesName(Images images)
{
    switch (images) {
    case Images::KN: return "kn";
    case Images::H: return "h";
    default: return "both";
    }
}

bool ImagesFromName(const std::string &name, Images *images)
{
    // Matching is exact and case-sensitive; any other name leaves *images unchanged.
    if (name == "kn") *images = Images::KN;
    else if (name == "h") *images = Images::H;
    else if (name == "both") *images = Images::Both;
    else return false;
    return true;
}

} // namespace quorvan::view
