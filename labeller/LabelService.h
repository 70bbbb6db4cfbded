#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel {

// What the labeller's server asks of a session, one call a request: the session's side of the
// page's API. The server reaches the session only through it, so that the server can live in
// a module of its own (see LabelServerModule) that needs nothing else of the program.
class LabelService {
  public:
    virtual ~LabelService() = default;

    // What the page asks of the session, as JSON: the pictures, labels, version and command.
    virtual nlohmann::json state() const = 0;
    // The strokes on picture `image`, in their order.
    virtual nlohmann::json strokesOf(std::size_t image) const = 0;

    // The changes, each from its request's JSON; each throws RequestError for a request it
    // refuses, having changed nothing.
    virtual nlohmann::json addStroke(const nlohmann::json& request) = 0;
    // Takes the last stroke of {"image": I} away.
    virtual nlohmann::json undo(const nlohmann::json& request) = 0;
    // {"name": N, "colour": "#rrggbb"}; the colour is the palette's when not given.
    virtual nlohmann::json addLabel(const nlohmann::json& request) = 0;
    // {"name": N} and/or {"colour": C} for an existing label.
    virtual nlohmann::json changeLabel(std::uint32_t label, const nlohmann::json& request) = 0;
    // Writes the session's model.
    virtual nlohmann::json saveModel() = 0;
    // Saves the model and classifies every picture.
    virtual nlohmann::json classifyAll() = 0;

    // Tiles, PNG-encoded: the picture, the scribbles, or an overlay of the model ("classes",
    // "probability" of `label`, "uncertainty"; transparent while nothing is trained).
    virtual std::vector<unsigned char> tile(std::size_t image, const std::string& layer, int level,
                                            int column, int row, std::uint32_t label) const = 0;
    // The regions of picture `image` to label next.
    virtual nlohmann::json suggestions(std::size_t image) const = 0;
};

}  // namespace tamrel
