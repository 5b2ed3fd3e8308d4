// Provenance: the source label each decoded item carries, and the priority
// its kind of evidence has when two items compete. Engine layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarik {

// Where an item's value came from, as the records show it.
inline constexpr std::string_view kSourcePattern = "Pattern";
inline constexpr std::string_view kSourceEngine = "EngineModelPattern";
inline constexpr std::string_view kSourceVehType = "VehType";
inline constexpr std::string_view kSourceManuName = "Manu. Name";
inline constexpr std::string_view kSourceManuId = "Manu. Id";
inline constexpr std::string_view kSourceModelYear = "ModelYear";
inline constexpr std::string_view kSourceFormula = "Formula Pattern";
inline constexpr std::string_view kSourceModelMake = "pattern - model";
inline constexpr std::string_view kSourceMake = "Make";
inline constexpr std::string_view kSourceDefault = "Default";
inline constexpr std::string_view kSourceVehicleSpecs = "Vehicle Specs";
inline constexpr std::string_view kSourceCorrections = "Corrections";
// A conversion's items: this, then "<conversion id>: <formula>".
inline constexpr std::string_view kSourceConversionPrefix = "Conversion ";

// The value a default or an inapplicable element takes.
inline constexpr std::string_view kNotApplicable = "Not Applicable";

// Item priorities: a higher one wins its element.
inline constexpr int32_t kEnginePriority = 50;
inline constexpr int32_t kWmiPriority = 100;
inline constexpr int32_t kFormulaPriority = 100;
inline constexpr int32_t kModelMakePriority = 1000;
inline constexpr int32_t kWmiMakePriority = -100;
inline constexpr int32_t kDefaultPriority = 10;
inline constexpr int32_t kVehicleSpecPriority = -100;
inline constexpr int32_t kConversionPriority = 100;
inline constexpr int32_t kCorrectionPriority = 999;

}  // namespace tessarik
