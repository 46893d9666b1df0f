/*
 * Parses a TensorFlow Lite flatbuffer into a Model that owns its data, and refuses what the
 * program does not support. Buffer does the bounds-checked reads on the raw bytes, and Table finds
 * fields through a table's vtable using them. On top of these, buffers and operator codes are read
 * first, then tensors, then operators, because each step checks its indices against the earlier
 * ones. A failed check at any depth throws a Failure, which the public entry point turns into an
 * error result. Nothing in the returned Model points into the input bytes.
 */
#include "TfliteModel.h"

#include <cstring>
#include <limits>

namespace lumo::tflite {
namespace {

// Model files are small; anything near this is not one of ours.
constexpr size_t maxFileSize = size_t(64) << 20;
// Bounds on table counts and copied constants, so that a small hostile file (many entries pointing
// at one table) cannot make us allocate without limit.
constexpr size_t maxEntries = 65536;
// 256 MiB, summed over all tensors and not per tensor.
constexpr uint64_t maxConstantBytes = uint64_t(256) << 20;
constexpr int maxRank = 4;
// 2^26 elements, or 67,108,864, for one tensor.
constexpr int64_t maxElements = int64_t(1) << 26;

// Builtin operator codes of the schema.
enum BuiltinCode : int32_t {
    kAdd = 0,
    kAveragePool2d = 1,
    kConv2d = 3,
    kDepthwiseConv2d = 4,
    kDequantize = 6,
    kLogistic = 14,
    kMul = 18,
    kRelu = 19,
    kResizeBilinear = 23,
    kCustom = 32,
    kHardSwish = 117,
};

// BuiltinOptions union members.
enum OptionsType : uint8_t {
    kNoOptions = 0,
    kConv2dOptions = 1,
    kDepthwiseConv2dOptions = 2,
    kPool2dOptions = 5,
    kAddOptions = 11,
    kResizeBilinearOptions = 15,
    kMulOptions = 21,
    kHardSwishOptions = 99,
};

// Thrown by the checks in this namespace and caught in read(); it is not derived from
// std::exception, so a handler for that would miss it.
struct Failure {
    std::string reason;
};

// One flatbuffer table: where it starts and what its vtable says. Fields past the end of the vtable
// (or with offset 0) take their default.
class Table;

// A view of the whole file with checked reads. It does not own the bytes, which must stay alive
// while it or a Table made from it is in use.
class Buffer {
public:
    explicit Buffer(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t size() const { return bytes_.size(); }

    void need(size_t pos, size_t length, const char* what) const {
        // Compares by subtraction, since pos + length could wrap around for a huge length; the
        // first test keeps the subtraction from going below zero.
        if (pos > bytes_.size() || length > bytes_.size() - pos) {
            throw Failure{std::string("truncated or out-of-range ") + what};
        }
    }

    template <typename T> T read(size_t pos, const char* what) const {
        // Checks the range, then copies with memcpy, because a position taken from the file need
        // not be aligned for T.
        need(pos, sizeof(T), what);
        T v;
        std::memcpy(&v, bytes_.data() + pos, sizeof(T));
        return v;
    }

    // Follows a uoffset stored at pos.
    size_t follow(size_t pos, const char* what) const {
        auto offset = read<uint32_t>(pos, what);
        if (offset == 0) {
            throw Failure{std::string("null offset for ") + what};
        }
        size_t target = pos + offset;
        // Whatever an offset leads to here, table, vector or string, begins with a 4-byte field,
        // so at least that much must be present.
        need(target, 4, what);
        return target;
    }

    Table table(size_t pos, const char* what) const;

    // A vector at pos: its element count and where the elements start, checked to fit.
    std::pair<size_t, size_t> vector(size_t pos, size_t elementSize, const char* what) const {
        auto count = read<uint32_t>(pos, what);
        size_t start = pos + 4;
        // Divides instead of multiplying, so a huge count cannot overflow. The read above has
        // shown that start is within the file, so the subtraction cannot wrap.
        if (elementSize && count > (bytes_.size() - start) / elementSize) {
            throw Failure{std::string("vector runs past the end of the file: ") + what};
        }
        return {count, start};
    }

    // Does no check of its own, as subspan has none: callers must have established the range,
    // through vector() or a test of the file size.
    std::span<const uint8_t> bytes(size_t pos, size_t length) const {
        return bytes_.subspan(pos, length);
    }

private:
    std::span<const uint8_t> bytes_;
};

// Cheap to copy: a position and the sizes from the vtable. Instances come from Buffer::table(),
// which has checked that both the table and its vtable lie inside the file; field() relies on
// that.
class Table {
public:
    Table(const Buffer& buffer, size_t pos, size_t vtable, uint16_t vtableSize, uint16_t tableSize)
        : buffer_(&buffer), pos_(pos), vtable_(vtable), vtableSize_(vtableSize),
          tableSize_(tableSize) {}

    // Position of field i if present, after checking that size bytes of it lie inside the table.
    std::optional<size_t> field(int i, size_t size) const {
        // A vtable opens with two 16-bit sizes, followed by one 16-bit offset per field. Field 3
        // has its entry at byte 10, so the vtable must be at least 12 bytes long to contain it.
        size_t entry = 4 + 2 * size_t(i);
        if (entry + 2 > vtableSize_) {
            return std::nullopt;
        }
        auto offset = buffer_->read<uint16_t>(vtable_ + entry, "vtable entry");
        if (offset == 0) {
            return std::nullopt;
        }
        // The first 4 bytes of a table hold the distance to its vtable, so no field can start
        // there.
        if (offset < 4 || size_t(offset) + size > tableSize_) {
            throw Failure{"table field lies outside its table"};
        }
        return pos_ + offset;
    }

    // An absent field gives the fallback, so each caller's fallback decides whether leaving the
    // field out is accepted.
    template <typename T> T scalar(int i, T fallback) const {
        auto at = field(i, sizeof(T));
        return at ? buffer_->read<T>(*at, "scalar field") : fallback;
    }

    // Tells presence only; the field's value is not read, and just one byte of it is checked
    // against the table.
    bool has(int i) const { return field(i, 1).has_value(); }

    // Target of an offset field, or none when absent.
    std::optional<size_t> offset(int i, const char* what) const {
        auto at = field(i, 4);
        if (!at) {
            return std::nullopt;
        }
        return buffer_->follow(*at, what);
    }

    // None when the field is absent; a field that is present but leads to a malformed table
    // throws.
    std::optional<Table> subtable(int i, const char* what) const {
        auto at = offset(i, what);
        if (!at) {
            return std::nullopt;
        }
        return buffer_->table(*at, what);
    }

    // A vector of scalars (int32 or uint8 here) as values.
    // A vector of scalars as values; more than maxCount of them is refused.
    template <typename T>
    std::vector<T> scalars(int i, const char* what, size_t maxCount = 64) const {
        std::vector<T> out;
        auto at = offset(i, what);
        if (!at) {
            return out;
        }
        auto [count, start] = buffer_->vector(*at, sizeof(T), what);
        // The count is already known to fit in the file; this limit comes before the resize, so an
        // oversized list allocates nothing.
        if (count > maxCount) {
            throw Failure{std::string("too many entries: ") + what};
        }
        out.resize(count);
        if (count) {
            std::memcpy(out.data(), buffer_->bytes(start, count * sizeof(T)).data(),
                        count * sizeof(T));
        }
        return out;
    }

    // A vector of bytes, as a view into the file.
    std::span<const uint8_t> byteView(int i, const char* what) const {
        auto at = offset(i, what);
        if (!at) {
            return {};
        }
        // No limit on the count is needed, as nothing is copied; the view is valid as long as the
        // file's bytes are.
        auto [count, start] = buffer_->vector(*at, 1, what);
        return buffer_->bytes(start, count);
    }

    std::string string(int i, const char* what) const {
        // An absent string reads as an empty one, and more than 4096 bytes are refused.
        auto bytes = scalars<uint8_t>(i, what, 4096);
        return std::string(bytes.begin(), bytes.end());
    }

    // A vector of tables.
    std::vector<Table> tables(int i, const char* what) const {
        std::vector<Table> out;
        auto at = offset(i, what);
        if (!at) {
            return out;
        }
        auto [count, start] = buffer_->vector(*at, 4, what);
        if (count > maxEntries) {
            throw Failure{std::string("too many entries: ") + what};
        }
        out.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            // Each element is an offset counted from its own position, not from the start of the
            // vector. Several may lead to the same table, which then appears more than once.
            size_t target = buffer_->follow(start + 4 * k, what);
            out.push_back(buffer_->table(target, what));
        }
        return out;
    }

private:
    const Buffer* buffer_;
    size_t pos_;
    size_t vtable_;
    uint16_t vtableSize_;
    uint16_t tableSize_;
};

// Defined after Table because it returns one by value, which needs the complete type.
Table Buffer::table(size_t pos, const char* what) const {
    auto soffset = read<int32_t>(pos, what);
    // The vtable position is the table's minus a signed distance, so it can lie on either side: a
    // table at 100 with distance 20 has its vtable at 80. The 64-bit sum lets a negative result be
    // seen and refused.
    int64_t vtable = int64_t(pos) - int64_t(soffset);
    if (vtable < 0 || uint64_t(vtable) + 4 > bytes_.size()) {
        throw Failure{std::string("vtable out of range for ") + what};
    }
    auto vtableSize = read<uint16_t>(size_t(vtable), what);
    auto tableSize = read<uint16_t>(size_t(vtable) + 2, what);
    // Must cover at least its own two sizes, and be even since it consists of 16-bit entries.
    if (vtableSize < 4 || vtableSize % 2 != 0) {
        throw Failure{std::string("malformed vtable for ") + what};
    }
    need(size_t(vtable), vtableSize, what);
    if (tableSize < 4) {
        throw Failure{std::string("malformed table for ") + what};
    }
    // With the whole table known to be in the file, field() only has to compare against tableSize.
    need(pos, tableSize, what);
    return Table(*this, pos, size_t(vtable), vtableSize, tableSize);
}

// Being noreturn lets the switches below end in a refusal without returning a value.
[[noreturn]] void refuse(std::string reason) {
    throw Failure{std::move(reason)};
}

std::string opName(int32_t code) {
    return "builtin operator " + std::to_string(code);
}

// Callers pass 0 for an absent field, which means no activation. Codes above 3 are refused, not
// ignored, since dropping one would change the model's results.
Activation activation(int8_t value) {
    switch (value) {
    case 0:
        return Activation::None;
    case 1:
        return Activation::Relu;
    case 2:
        return Activation::ReluN1To1;
    case 3:
        return Activation::Relu6;
    default:
        refuse("unsupported fused activation " + std::to_string(value));
    }
}

// An absent field arrives as 0 and so means Same.
Padding padding(int8_t value) {
    switch (value) {
    case 0:
        return Padding::Same;
    case 1:
        return Padding::Valid;
    default:
        refuse("unsupported padding " + std::to_string(value));
    }
}

// Accepts 1 to 4096, which rules out zero strides and keeps later size arithmetic on these values
// small.
int positive(int32_t value, const char* what) {
    if (value < 1 || value > 4096) {
        refuse(std::string("unsupported ") + what + " " + std::to_string(value));
    }
    return value;
}

// The operator code of one OperatorCode entry.
struct Code {
    // Left empty instead of refusing at once: a file may list a code that no operator uses, and
    // only its use is refused in readModel().
    std::optional<OpCode> op; // none: an operator we do not run
    std::string name;
};

Code readCode(const Table& t) {
    // The larger of the two fields: old files only fill the int8 one, new ones both.
    int32_t deprecated = t.scalar<int8_t>(0, 0);
    int32_t builtin = t.scalar<int32_t>(3, 0);
    // With 3 in the int8 field and the other absent, the result is 3, a convolution. With both
    // absent it is 0, which is addition.
    int32_t code = std::max(deprecated, builtin);
    switch (code) {
    case kAdd:
        return {OpCode::Add, "ADD"};
    case kAveragePool2d:
        return {OpCode::AveragePool2d, "AVERAGE_POOL_2D"};
    case kConv2d:
        return {OpCode::Conv2d, "CONV_2D"};
    case kDepthwiseConv2d:
        return {OpCode::DepthwiseConv2d, "DEPTHWISE_CONV_2D"};
    case kDequantize:
        return {OpCode::Dequantize, "DEQUANTIZE"};
    case kLogistic:
        return {OpCode::Logistic, "LOGISTIC"};
    case kMul:
        return {OpCode::Mul, "MUL"};
    case kRelu:
        return {OpCode::Relu, "RELU"};
    case kResizeBilinear:
        return {OpCode::ResizeBilinear, "RESIZE_BILINEAR"};
    case kHardSwish:
        return {OpCode::HardSwish, "HARD_SWISH"};
    case kCustom: {
        auto name = t.string(1, "custom code");
        // A custom operator is known only by its name, and the match is exact.
        if (name == "Convolution2DTransposeBias") {
            return {OpCode::TransposeConvBias, name};
        }
        return {std::nullopt, "custom operator \"" + name + "\""};
    }
    default:
        return {std::nullopt, opName(code)};
    }
}

// The builtin options of one operator, checked against the table type the operator expects.
void readOptions(const Table& t, Operator& op, const std::string& name) {
    // The options are a union: field 3 says which table type field 4 holds, and both must agree
    // before the fields can be read by number.
    auto type = t.scalar<uint8_t>(3, kNoOptions);
    auto options = t.subtable(4, "builtin options");
    // Gives the options table if it has the wanted type. Another type is refused; missing options
    // are refused when required and otherwise give none, leaving the operator's defaults.
    auto expect = [&](uint8_t wanted, bool required) -> std::optional<Table> {
        if (type != wanted && type != kNoOptions) {
            refuse(name + " has options of type " + std::to_string(type));
        }
        if (type == kNoOptions || !options) {
            if (required) {
                refuse(name + " has no options");
            }
            return std::nullopt;
        }
        return options;
    };
    switch (op.code) {
    case OpCode::Conv2d:
        if (auto o = expect(kConv2dOptions, true)) {
            op.padding = padding(o->scalar<int8_t>(0, 0));
            // A missing stride falls back to 0, which positive() refuses, whereas a missing
            // dilation falls back to 1 and is accepted.
            op.strideW = positive(o->scalar<int32_t>(1, 0), "stride");
            op.strideH = positive(o->scalar<int32_t>(2, 0), "stride");
            op.activation = activation(o->scalar<int8_t>(3, 0));
            op.dilationW = positive(o->scalar<int32_t>(4, 1), "dilation");
            op.dilationH = positive(o->scalar<int32_t>(5, 1), "dilation");
        }
        break;
    case OpCode::DepthwiseConv2d:
        if (auto o = expect(kDepthwiseConv2dOptions, true)) {
            op.padding = padding(o->scalar<int8_t>(0, 0));
            op.strideW = positive(o->scalar<int32_t>(1, 0), "stride");
            op.strideH = positive(o->scalar<int32_t>(2, 0), "stride");
            // The multiplier takes field 3 here, so activation and dilation sit one field later
            // than for a plain convolution.
            op.depthMultiplier = positive(o->scalar<int32_t>(3, 0), "depth multiplier");
            op.activation = activation(o->scalar<int8_t>(4, 0));
            op.dilationW = positive(o->scalar<int32_t>(5, 1), "dilation");
            op.dilationH = positive(o->scalar<int32_t>(6, 1), "dilation");
        }
        break;
    case OpCode::AveragePool2d:
        if (auto o = expect(kPool2dOptions, true)) {
            op.padding = padding(o->scalar<int8_t>(0, 0));
            op.strideW = positive(o->scalar<int32_t>(1, 0), "stride");
            op.strideH = positive(o->scalar<int32_t>(2, 0), "stride");
            op.filterW = positive(o->scalar<int32_t>(3, 0), "filter width");
            op.filterH = positive(o->scalar<int32_t>(4, 0), "filter height");
            op.activation = activation(o->scalar<int8_t>(5, 0));
        }
        break;
    case OpCode::Add:
        if (auto o = expect(kAddOptions, false)) {
            op.activation = activation(o->scalar<int8_t>(0, 0));
        }
        break;
    case OpCode::Mul:
        if (auto o = expect(kMulOptions, false)) {
            op.activation = activation(o->scalar<int8_t>(0, 0));
        }
        break;
    case OpCode::ResizeBilinear:
        if (auto o = expect(kResizeBilinearOptions, false)) {
            op.alignCorners = o->scalar<uint8_t>(2, 0) != 0;
            op.halfPixelCenters = o->scalar<uint8_t>(3, 0) != 0;
        }
        break;
    case OpCode::HardSwish:
        // Called only for its type check; there is nothing to read from the table.
        expect(kHardSwishOptions, false);
        break;
    case OpCode::Dequantize:
    case OpCode::Logistic:
    case OpCode::Relu:
    case OpCode::TransposeConvBias:
        // These take options of their own that carry nothing we use, or none at all.
        if (type != kNoOptions && op.code == OpCode::TransposeConvBias) {
            refuse(name + " has builtin options");
        }
        break;
    }
    if (op.code == OpCode::TransposeConvBias) {
        // A raw struct of three int32: padding (1 same, 2 valid), stride width, stride height.
        auto raw = t.scalars<uint8_t>(5, "custom options");
        // The size must match exactly before the copy into v below, which takes 12 bytes whatever
        // raw holds. More than 64 bytes are already refused by scalars().
        if (raw.size() != 12) {
            refuse(name + " has custom options of " + std::to_string(raw.size()) + " bytes");
        }
        int32_t v[3];
        std::memcpy(v, raw.data(), sizeof v);
        // For example, the values 1, 2, 2 mean Same padding with a stride of 2 both ways.
        if (v[0] == 1) {
            op.padding = Padding::Same;
        } else if (v[0] == 2) {
            op.padding = Padding::Valid;
        } else {
            refuse(name + " has padding " + std::to_string(v[0]));
        }
        op.strideW = positive(v[1], "stride");
        op.strideH = positive(v[2], "stride");
    } else if (t.has(5)) {
        // Custom options on any other operator would be settings that go unread, so the model is
        // refused.
        refuse(name + " has custom options");
    }
}

// Checks one tensor and copies its constant data, if it has any. constantBytes is the running
// total over all tensors and must be passed on from call to call.
Tensor readTensor(const Table& t, const std::vector<std::span<const uint8_t>>& buffers,
                  uint64_t& constantBytes) {
    Tensor tensor;
    tensor.name = t.string(3, "tensor name");
    auto label = [&] { return "tensor \"" + tensor.name + "\""; };
    auto shape = t.scalars<int32_t>(0, "tensor shape");
    if (shape.size() > size_t(maxRank)) {
        refuse(label() + " has rank " + std::to_string(shape.size()));
    }
    // A shape with no dimensions, or an absent one, counts as a scalar with one element.
    int64_t elements = 1;
    for (auto d : shape) {
        if (d < 1) {
            refuse(label() + " has a dimension of " + std::to_string(d));
        }
        elements *= d;
        // Tested after each factor, so the product stays in range: at most 2^26 times a 32-bit
        // dimension is below 2^57.
        if (elements > maxElements) {
            refuse(label() + " is too large");
        }
    }
    tensor.shape.assign(shape.begin(), shape.end());
    switch (t.scalar<int8_t>(1, 0)) {
    case 0:
        tensor.type = TensorType::Float32;
        break;
    case 1:
        tensor.type = TensorType::Float16;
        break;
    case 2:
        tensor.type = TensorType::Int32;
        break;
    default:
        refuse(label() + " has unsupported type " + std::to_string(t.scalar<int8_t>(1, 0)));
    }
    if (auto q = t.subtable(4, "quantization")) {
        // A quantization table with empty scale and zero-point lists is accepted, since a float
        // tensor may carry one.
        if (!q->scalars<float>(2, "quantization scale", 65536).empty() ||
            !q->scalars<int64_t>(3, "quantization zero point", 65536).empty() || q->has(5)) {
            refuse(label() + " is quantized");
        }
    }
    if (t.scalar<uint8_t>(5, 0) != 0) {
        refuse(label() + " is a variable");
    }
    if (t.has(6)) {
        refuse(label() + " is sparse");
    }
    auto buffer = t.scalar<uint32_t>(2, 0);
    if (buffer >= buffers.size()) {
        refuse(label() + " names buffer " + std::to_string(buffer) + " of " +
               std::to_string(buffers.size()));
    }
    const auto& data = buffers[buffer];
    // An empty buffer marks a tensor without constant contents: its data stays empty and no size
    // is compared.
    if (!data.empty()) {
        // Requires an exact fit: a Float16 tensor of shape 2, 3 needs 12 bytes.
        if (uint64_t(data.size()) != uint64_t(elements) * elementSize(tensor.type)) {
            refuse(label() + " has " + std::to_string(data.size()) + " bytes of data for " +
                   std::to_string(elements) + " elements");
        }
        // Counts copies, not distinct buffers, because tensors may share one: six tensors naming
        // the same 50 MiB buffer come to 300 MiB, and the sixth is refused before it is copied.
        constantBytes += data.size();
        if (constantBytes > maxConstantBytes) {
            refuse("too much constant data");
        }
        tensor.data.assign(data.begin(), data.end());
    }
    return tensor;
}

// Checks tensor indices against the tensor count, so later code can use them directly. An entry of
// -1 stands for an omitted optional input and is kept in place, so the positions of the others do
// not shift.
std::vector<int> indices(const std::vector<int32_t>& raw, size_t tensorCount, bool allowAbsent,
                         const std::string& what) {
    std::vector<int> out;
    out.reserve(raw.size());
    for (auto v : raw) {
        if (v == -1 && allowAbsent) {
            out.push_back(-1);
            continue;
        }
        if (v < 0 || size_t(v) >= tensorCount) {
            refuse(what + " names tensor " + std::to_string(v));
        }
        out.push_back(v);
    }
    return out;
}

Model readModel(const Buffer& file) {
    // Covers the root offset and the identifier, 4 bytes each; the unchecked view of bytes 4 to 7
    // below depends on it.
    if (file.size() < 8) {
        refuse("file too short");
    }
    if (file.size() > maxFileSize) {
        refuse("file too large");
    }
    auto id = file.bytes(4, 4);
    if (std::memcmp(id.data(), "TFL3", 4) != 0) {
        refuse("not a TensorFlow Lite model (no TFL3 identifier)");
    }
    Table root = file.table(file.follow(0, "model"), "model");
    auto version = root.scalar<uint32_t>(0, 0);
    // An absent version reads as 0 and is refused as well.
    if (version != 3) {
        refuse("unsupported schema version " + std::to_string(version));
    }

    std::vector<std::span<const uint8_t>> buffers;
    for (const auto& b : root.tables(4, "buffers")) {
        // Data placed elsewhere would make the buffer look empty here, and its tensor would pass
        // for one without constants.
        if (b.scalar<uint64_t>(1, 0) != 0 || b.scalar<uint64_t>(2, 0) != 0) {
            refuse("buffers stored outside the flatbuffer are not supported");
        }
        // Empty buffers are kept too, because tensors refer to buffers by position.
        buffers.push_back(b.byteView(0, "buffer data"));
    }

    std::vector<Code> codes;
    for (const auto& c : root.tables(1, "operator codes")) {
        // Unsupported codes keep their place, so that operator indices still match.
        codes.push_back(readCode(c));
    }

    auto subgraphs = root.tables(2, "subgraphs");
    if (subgraphs.size() != 1) {
        refuse("expected one subgraph, found " + std::to_string(subgraphs.size()));
    }
    const Table& g = subgraphs[0];

    Model model;
    // Shared by all the readTensor() calls below, which makes the limit hold for the whole model.
    uint64_t constantBytes = 0;
    for (const auto& t : g.tables(0, "tensors")) {
        model.tensors.push_back(readTensor(t, buffers, constantBytes));
    }
    size_t n = model.tensors.size();
    model.inputs = indices(g.scalars<int32_t>(1, "subgraph inputs"), n, false, "subgraph input");
    model.outputs = indices(g.scalars<int32_t>(2, "subgraph outputs"), n, false, "subgraph output");

    for (const auto& o : g.tables(3, "operators")) {
        auto index = o.scalar<uint32_t>(0, 0);
        if (index >= codes.size()) {
            refuse("operator names code " + std::to_string(index) + " of " +
                   std::to_string(codes.size()));
        }
        const Code& code = codes[index];
        // Only here does an unsupported code stop the load, with the name prepared by readCode().
        if (!code.op) {
            refuse("unsupported operator: " + code.name);
        }
        Operator op;
        op.code = *code.op;
        // Numbers the operator by those already stored, so the first is operator 0 in messages.
        std::string label =
            code.name + " (operator " + std::to_string(model.operators.size()) + ")";
        // Inputs may be left out with -1, outputs may not. More than 64 entries in either list are
        // refused by scalars().
        op.inputs = indices(o.scalars<int32_t>(1, "operator inputs"), n, true, label);
        op.outputs = indices(o.scalars<int32_t>(2, "operator outputs"), n, false, label);
        // Such operators expect behaviour that Operator does not record here, so they are refused
        // instead of run without it.
        if (!o.scalars<int32_t>(8, "intermediates").empty() ||
            !o.scalars<uint8_t>(7, "mutating inputs").empty()) {
            refuse(label + " has intermediates or mutating inputs");
        }
        if (o.scalar<uint64_t>(9, 0) != 0 || o.scalar<uint64_t>(10, 0) != 0) {
            refuse(label + " has large custom options");
        }
        readOptions(o, op, label);
        model.operators.push_back(std::move(op));
    }
    return model;
}

} // namespace

// Bytes per element, used to check that a tensor's data matches its shape.
size_t elementSize(TensorType type) {
    switch (type) {
    case TensorType::Float16:
        return 2;
    case TensorType::Float32:
    case TensorType::Int32:
        return 4;
    }
    return 4;
}

// The bytes are needed only during the call, since constants are copied into the Model. A file
// that breaks any check gives an error and no partial model.
Result<Model> read(std::span<const uint8_t> bytes) {
    // The reader's checks throw deep inside; the refusal stops here.
    try {
        return readModel(Buffer(bytes));
    } catch (const Failure& f) {
        // The reason is passed on unchanged, so the texts thrown above are what the caller sees.
        return Error{f.reason};
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

} // namespace lumo::tflite
