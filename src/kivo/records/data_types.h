// The ten channel data types of the service: their names on the wire and
// the short names that frame labels use. A pure table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kivo {

enum class ChannelDataType : uint8_t { Double, Float, Int32, UInt32, Bool, String, Int64, UInt64, Enum, BitField };

struct ChannelDataTypeInfo {
  std::string_view name;  // "CHANNEL_DATA_TYPE_DOUBLE", ...
  ChannelDataType type;
  std::string_view shortName;  // "double", ...
};

inline constexpr std::array<ChannelDataTypeInfo, 10> kChannelDataTypes{{
    {"CHANNEL_DATA_TYPE_DOUBLE", ChannelDataType::Double, "double"},
    {"CHANNEL_DATA_TYPE_FLOAT", ChannelDataType::Float, "float"},
    {"CHANNEL_DATA_TYPE_INT_32", ChannelDataType::Int32, "int32"},
    {"CHANNEL_DATA_TYPE_UINT_32", ChannelDataType::UInt32, "uint32"},
    {"CHANNEL_DATA_TYPE_BOOL", ChannelDataType::Bool, "bool"},
    {"CHANNEL_DATA_TYPE_STRING", ChannelDataType::String, "string"},
    {"CHANNEL_DATA_TYPE_INT_64", ChannelDataType::Int64, "int64"},
    {"CHANNEL_DATA_TYPE_UINT_64", ChannelDataType::UInt64, "uint64"},
    {"CHANNEL_DATA_TYPE_ENUM", ChannelDataType::Enum, "enum"},
    {"CHANNEL_DATA_TYPE_BIT_FIELD", ChannelDataType::BitField, "bitfield"},
}};

// The entry of a data type's name; nullptr for a type outside the ten.
constexpr const ChannelDataTypeInfo* channelDataType(std::string_view name) {
  for (const auto& info : kChannelDataTypes)
    if (info.name == name) return &info;
  return nullptr;
}

}  // namespace kivo
