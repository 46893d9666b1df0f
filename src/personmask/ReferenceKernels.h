#pragma once

// Plain, unoptimised kernels with TensorFlow Lite's semantics, one loop nest per operator. They
// exist to check the XNNPACK executor: per node and on whole models.

#include "ModelGraph.h"

#include <span>
#include <vector>

namespace lumo::personmask::reference {

// Runs one node; values holds one buffer per graph value (constants may be left empty: their
// contents are read from the graph).
void runNode(const Graph& graph, const Node& node, std::vector<std::vector<float>>& values);

// Runs a validated graph on one input (its elements in NHWC order) and returns the output.
std::vector<float> run(const Graph& graph, std::span<const float> input);

} // namespace lumo::personmask::reference
