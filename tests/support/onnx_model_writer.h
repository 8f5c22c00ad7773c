/*
 * Encodes ONNX models in the protobuf wire format by hand: Proto appends keys, varints and
 * length-delimited fields to a byte string, and a nested message is built as a Proto of its own
 * and written into its parent as bytes. ValueInfo, Node and the tensor helpers make the graph's
 * parts, Graph collects them and Model wraps them in the outer message. ProbeModel and ConvModel
 * assemble the two models tests load.
 */
#pragma once
// Writes small ONNX models as protobuf bytes, so tests run real ONNX Runtime on models made
// on the spot. Only the fields these models need are written.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace onnxtest {

// Protobuf wire format: varints, length-delimited fields.
class Proto {
public:
    // A negative value is cast to its two's-complement uint64 and so takes ten bytes, as protobuf
    // encodes a negative int64.
    Proto& Int(int field, std::int64_t value) {
        Key(field, 0);
        Varint(static_cast<std::uint64_t>(value));
        return *this;
    }
    // The byte count leads the bytes, so value may hold NUL bytes such as raw floats.
    Proto& Bytes(int field, const std::string& value) {
        Key(field, 2);
        Varint(value.size());
        bytes_ += value;
        return *this;
    }
    Proto& Message(int field, const Proto& value) { return Bytes(field, value.bytes_); }
    // The varints are gathered first so that their total length can lead them: {1, 300} gives a
    // length of 3, then 01 AC 02.
    Proto& PackedInts(int field, const std::vector<std::int64_t>& values) {
        Proto packed;
        for (std::int64_t v : values) packed.Varint(static_cast<std::uint64_t>(v));
        return Bytes(field, packed.bytes_);
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Field 2 with wire type 2 gives (2 << 3) | 2 = 18, the byte 0x12.
    void Key(int field, int wire_type) { Varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire_type)); }
    // Seven bits per byte, lowest first, the top bit set on every byte but the last: 300 gives
    // 0xAC then 0x02.
    void Varint(std::uint64_t v) {
        while (v >= 0x80) {
            bytes_ += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        bytes_ += static_cast<char>(v);
    }
    std::string bytes_;
};

enum ElemType : int { kFloat = 1, kInt64 = 7 };

// A dimension: a fixed size, or a named free one when param is set.
struct Dim {
    // Ignored when param is set; ValueInfo then writes the name instead of a size.
    std::int64_t value = 0;
    std::string param;
};

// With with_shape false the shape is left out, as every output of the models below is declared,
// leaving its shape to the runtime.
inline Proto ValueInfo(const std::string& name, int elem_type, const std::vector<Dim>& dims, bool with_shape = true) {
    Proto tensor;
    tensor.Int(1, elem_type);
    if (with_shape) {
        Proto shape;
        for (const Dim& d : dims) {
            Proto dim;
            if (d.param.empty()) dim.Int(1, d.value);
            else dim.Bytes(2, d.param);
            shape.Message(1, dim);
        }
        tensor.Message(2, shape);
    }
    Proto type;
    type.Message(1, tensor);
    Proto info;
    info.Bytes(1, name).Message(2, type);
    return info;
}

struct Attribute {
    std::string name;
    std::vector<std::int64_t> ints;  // one value: an INT attribute unless is_list
    bool is_list = false;
};

inline Proto Node(const std::string& op, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const std::vector<Attribute>& attributes = {}) {
    Proto node;
    // Each input and output is a repeated field, so the order given is the operator's argument
    // order.
    for (const auto& i : inputs) node.Bytes(1, i);
    for (const auto& o : outputs) node.Bytes(2, o);
    node.Bytes(4, op);
    for (const Attribute& a : attributes) {
        Proto attr;
        attr.Bytes(1, a.name);
        // A list writes each value as a field of its own, unpacked; a single value reads
        // ints.at(0), which throws when ints is empty.
        if (a.is_list) {
            for (std::int64_t v : a.ints) attr.Int(8, v);
            attr.Int(20, 7);  // INTS
        } else {
            attr.Int(3, a.ints.at(0));
            attr.Int(20, 2);  // INT
        }
        node.Message(5, attr);
    }
    return node;
}

inline Proto Int64Tensor(const std::string& name, const std::vector<std::int64_t>& values) {
    Proto t;
    t.PackedInts(1, {static_cast<std::int64_t>(values.size())});
    t.Int(2, kInt64);
    t.PackedInts(7, values);
    t.Bytes(8, name);
    return t;
}

inline Proto FloatTensor(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    Proto t;
    t.PackedInts(1, dims);
    t.Int(2, kFloat);
    t.Bytes(8, name);
    std::string raw(values.size() * sizeof(float), '\0');
    std::memcpy(raw.data(), values.data(), raw.size());  // little-endian, as ONNX stores raw data
    t.Bytes(9, raw);
    return t;
}

struct Graph {
    std::vector<Proto> nodes, initializers, inputs, outputs;
};

inline std::string Model(const Graph& g) {
    Proto graph;
    for (const auto& n : g.nodes) graph.Message(1, n);
    graph.Bytes(2, "g");
    for (const auto& t : g.initializers) graph.Message(5, t);
    for (const auto& i : g.inputs) graph.Message(11, i);
    for (const auto& o : g.outputs) graph.Message(12, o);
    Proto opset;
    opset.Bytes(1, "").Int(2, 13);
    Proto model;
    model.Int(1, 8).Message(7, graph).Message(8, opset);
    return model.bytes();
}

// The probe model: position = (mean pixel, eye index), flag_prob = brightest pixel, so the
// outputs show the preprocessing (pixel / 255, resize, eye index).
struct ProbeOptions {
    std::int64_t height = 256;
    std::int64_t width = 256;
    std::int64_t channels = 1;
    bool symbolic = false;   // free "H" and "W"
    int rank = 4;            // 2: the image as [1, H*W]
    bool eye_input = true;
    bool eye_int64 = false;  // the eye input declared int64: every Run fails
    bool flag_output = true;
    int position_elements = 2;  // 1: a position output too short to read
    bool position_grows_with_eye = false;  // (mean, eye, mean) cut to 2 + eye elements: its shape changes
    bool nan_when_dark = false;  // x = sqrt(mean - 0.5): NaN for an image darker than half
    std::string image_name = "image";
    std::string eye_name = "eye";
    std::string position_name = "position";
    std::string flag_name = "flag_prob";
};

inline std::string ProbeModel(const ProbeOptions& o = {}) {
    Graph g;
    std::vector<Dim> dims;
    // Rank 4 declares [1, channels, H, W], with H and W named when symbolic; rank 2 flattens to
    // [1, H*W], [1, 65536] for 256 x 256.
    if (o.rank == 4) {
        dims = {{1, ""}, {o.channels, ""}, {o.height, o.symbolic ? "H" : ""}, {o.width, o.symbolic ? "W" : ""}};
    } else {
        dims = {{1, ""}, {o.height * o.width, ""}};
    }
    g.inputs.push_back(ValueInfo(o.image_name, kFloat, dims));
    g.initializers.push_back(Int64Tensor("shape1", {1}));
    // ReduceMean with keepdims gives [1, 1, 1, 1], reshaped by shape1 to [1], so a Concat on axis
    // 0 with the eye yields two elements: a uniform 0.4 image with eye 1 gives (0.4, 1).
    g.nodes.push_back(Node("ReduceMean", {o.image_name}, {"mean4"}, {{"keepdims", {1}}}));
    g.nodes.push_back(Node("Reshape", {"mean4", "shape1"}, {"mean"}));
    // Without an eye input the second element is the mean again, so position reads (mean, mean).
    std::string second = "mean";
    if (o.eye_input) {
        g.inputs.push_back(ValueInfo(o.eye_name, o.eye_int64 ? kInt64 : kFloat, {{1, ""}}));
        second = o.eye_name;
        if (o.eye_int64) {
            g.nodes.push_back(Node("Cast", {o.eye_name}, {"eye_f"}, {{"to", {kFloat}}}));
            second = "eye_f";
        }
    }
    std::string first = "mean";
    // A mean of 0.3 gives sqrt(-0.2), NaN; a mean of 0.7 gives about 0.45.
    if (o.nan_when_dark) {
        g.initializers.push_back(FloatTensor("half", {1}, {0.5f}));
        g.nodes.push_back(Node("Sub", {"mean", "half"}, {"above_half"}));
        g.nodes.push_back(Node("Sqrt", {"above_half"}, {"root"}));
        first = "root";
    }
    // (first, eye, first) is sliced from 0 to eye + 2: eye 0 keeps two elements, eye 1 all three.
    if (o.position_grows_with_eye) {
        g.initializers.push_back(Int64Tensor("zero", {0}));
        g.initializers.push_back(Int64Tensor("two", {2}));
        g.nodes.push_back(Node("Concat", {first, second, first}, {"three"}, {{"axis", {0}}}));
        g.nodes.push_back(Node("Cast", {second}, {"eye_i"}, {{"to", {kInt64}}}));
        g.nodes.push_back(Node("Add", {"eye_i", "two"}, {"end"}));
        g.nodes.push_back(Node("Slice", {"three", "zero", "end"}, {o.position_name}));
    } else if (o.position_elements >= 2) {
        g.nodes.push_back(Node("Concat", {first, second}, {o.position_name}, {{"axis", {0}}}));
    } else {
        // Uses the plain mean, so nan_when_dark does not reach a one-element position.
        g.nodes.push_back(Node("Identity", {"mean"}, {o.position_name}));
    }
    g.outputs.push_back(ValueInfo(o.position_name, kFloat, {}, false));
    if (o.flag_output) {
        g.nodes.push_back(Node("ReduceMax", {o.image_name}, {"max4"}, {{"keepdims", {1}}}));
        g.nodes.push_back(Node("Reshape", {"max4", "shape1"}, {o.flag_name}));
        g.outputs.push_back(ValueInfo(o.flag_name, kFloat, {}, false));
    }
    return Model(g);
}

// A small convolutional model standing in for a real one's cost: three 3x3 stride-2
// convolutions with ReLU over a 256 x 256 image, then position and probability.
inline std::string ConvModel(std::int64_t filters = 8) {
    Graph g;
    g.inputs.push_back(ValueInfo("image", kFloat, {{1, ""}, {1, ""}, {256, ""}, {256, ""}}));
    g.inputs.push_back(ValueInfo("eye", kFloat, {{1, ""}}));
    std::string x = "image";
    std::int64_t in_channels = 1;
    // Stride 2 with padding 1 halves the side each layer, 256 to 128, 64 and 32; after the first
    // layer the input has filters channels.
    for (int layer = 0; layer < 3; ++layer) {
        const std::string w = "w" + std::to_string(layer);
        // The weights are fixed, so every model made with the same filters is the same: i = 1
        // gives 3 / 170 - 0.04, about -0.022. There are filters * 9 weights in the first layer and
        // filters * filters * 9 after it, 72 and 576 for 8.
        std::vector<float> weights(static_cast<std::size_t>(filters * in_channels * 9));
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>((i * 37 % 17)) / 170.0f - 0.04f;
        g.initializers.push_back(FloatTensor(w, {filters, in_channels, 3, 3}, weights));
        const std::string conv = "conv" + std::to_string(layer), relu = "relu" + std::to_string(layer);
        g.nodes.push_back(Node("Conv", {x, w}, {conv},
                               {{"strides", {2, 2}, true}, {"pads", {1, 1, 1, 1}, true}, {"kernel_shape", {3, 3}, true}}));
        g.nodes.push_back(Node("Relu", {conv}, {relu}));
        x = relu;
        in_channels = filters;
    }
    g.initializers.push_back(Int64Tensor("shape1", {1}));
    g.nodes.push_back(Node("ReduceMean", {x}, {"mean4"}, {{"keepdims", {1}}}));
    g.nodes.push_back(Node("Reshape", {"mean4", "shape1"}, {"mean"}));
    g.nodes.push_back(Node("Concat", {"mean", "eye"}, {"position"}, {{"axis", {0}}}));
    // The mean of ReLU outputs is never negative, so flag_prob is at least 0.5.
    g.nodes.push_back(Node("Sigmoid", {"mean"}, {"flag_prob"}));
    g.outputs.push_back(ValueInfo("position", kFloat, {}, false));
    g.outputs.push_back(ValueInfo("flag_prob", kFloat, {}, false));
    return Model(g);
}

}  // namespace onnxtest
