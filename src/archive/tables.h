// Fixed facts about the reference tables: the lookup-table numbering, the
// element ids with special roles, and the display rank of element groups.
// The row layouts and the lookups themselves live on Db (db.h). Archive layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarik {

// Position in this list = the table number stored in lookup rows.
inline constexpr std::array<std::string_view, 72> kLookupTableNames = {
    "batterytype",
    "bedtype",
    "bodycab",
    "bodystyle",
    "destinationmarket",
    "drivetype",
    "entertainmentsystem",
    "fueltype",
    "grossvehicleweightrating",
    "make",
    "manufacturer",
    "model",
    "steering",
    "transmission",
    "vehicletype",
    "brakesystem",
    "airbaglocations",
    "wheelbasetype",
    "valvetraindesign",
    "engineconfiguration",
    "airbaglocfront",
    "fueldeliverytype",
    "airbaglocknee",
    "evdriveunit",
    "country",
    "pretensioner",
    "seatbeltsall",
    "adaptivecruisecontrol",
    "abs",
    "autobrake",
    "blindspotmonitoring",
    "ecs",
    "tractioncontrol",
    "forwardcollisionwarning",
    "lanedeparturewarning",
    "lanekeepsystem",
    "rearvisibilitycamera",
    "parkassist",
    "trailertype",
    "trailerbodytype",
    "coolingtype",
    "electrificationlevel",
    "chargerlevel",
    "turbo",
    "errorcode",
    "axleconfiguration",
    "busfloorconfigtype",
    "bustype",
    "custommotorcycletype",
    "motorcyclesuspensiontype",
    "motorcyclechassistype",
    "tpms",
    "dynamicbrakesupport",
    "pedestrianautomaticemergencybraking",
    "autoreversesystem",
    "automaticpedestrainalertingsound",  // sic: the data set spells it this way
    "can_aacn",
    "edr",
    "keylessignition",
    "daytimerunninglight",
    "lowerbeamheadlamplightsource",
    "semiautomaticheadlampbeamswitching",
    "adaptivedrivingbeam",
    "rearcrosstrafficalert",
    "rearautomaticemergencybraking",
    "blindspotintervention",
    "lanecenteringassistance",
    "nonlanduse",
    "fueltanktype",
    "fueltankmaterial",
    "combinedbrakingsystem",
    "wheeliemitigation",
};

// The number of the table `name`, if the list holds it.
constexpr std::optional<uint16_t> lookup_table_number(std::string_view name) {
  for (size_t i = 0; i < kLookupTableNames.size(); ++i)
    if (kLookupTableNames[i] == name) return static_cast<uint16_t>(i);
  return std::nullopt;
}

// The number of a table the program names: a name not in the list does not
// compile.
consteval uint16_t lookup_table(std::string_view name) {
  const auto number = lookup_table_number(name);
  if (!number) throw "not a lookup table";
  return *number;
}

// Element ids the engine refers to by number.
namespace element {
inline constexpr int32_t kOtherBatteryInfo = 1;
inline constexpr int32_t kBodyClass = 5;
inline constexpr int32_t kEngineModel = 18;
inline constexpr int32_t kMake = 26;
inline constexpr int32_t kManufacturerName = 27;
inline constexpr int32_t kModel = 28;
inline constexpr int32_t kModelYear = 29;
inline constexpr int32_t kVehicleType = 39;
inline constexpr int32_t kSuggestedVin = 142;
inline constexpr int32_t kErrorCode = 143;
inline constexpr int32_t kPossibleValues = 144;
inline constexpr int32_t kAdditionalErrorText = 156;
inline constexpr int32_t kManufacturerId = 157;  // internal, no element row
inline constexpr int32_t kErrorText = 191;
inline constexpr int32_t kVehicleDescriptor = 196;
}  // namespace element

// Elements of which every matching value is kept, in this order.
inline constexpr std::array<int32_t, 8> kMultiValued = {114, 121, 129, 150, 154, 155, 169, 186};

constexpr bool is_multi_valued(int32_t element_id) {
  for (int32_t id : kMultiValued)
    if (id == element_id) return true;
  return false;
}

namespace tables {
uint32_t group_rank(std::string_view group_name);
}  // namespace tables

}  // namespace tessarik
