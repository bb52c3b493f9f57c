// Head answers: any bytes either become a verified message whose fields and
// texts can be read safely, or are refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvan-logic/gas/HeadMessages.h"

// Turns the input into a message and, unless it is refused, renders its exceptions and its data
// table to text, so that the fields behind them are really read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto message = korvan::gas::HeadMessage::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!message) {
        return 0;
    }
    const auto* root = message->GetRoot();
    std::string text = korvan::gas::ToString(*message);
    // An absent vector comes back as null, so it is tested before the loop. Entries are read
    // together with the root's state and function.
    if (const auto* exceptions = root->exceptions()) {
        for (const auto* entry : *exceptions) {
            text += korvan::gas::ToString(korvan::gas::ReadException(*entry, root->state(), root->function()));
        }
    }
    // The data field is a union: each data_as_ call gives null unless its type is the stored one,
    // so at most one of these four branches runs.
    if (const auto* table = root->data_as_DeviceInformationData()) {
        text += korvan::gas::ToString(korvan::gas::ReadHeadInformation(*table));
    }
    if (const auto* table = root->data_as_AdjustmentOfFlowSensorsData()) {
        text += korvan::gas::ToString(korvan::gas::ReadAdjustmentOfFlowSensors(*table));
    }
    if (const auto* table = root->data_as_CertificateData()) {
        // Verification accepts a table whose optional string is absent, hence the null test before
        // str().
        text += table->data() != nullptr ? table->data()->str() : std::string();
    }
    if (const auto* table = root->data_as_Exception()) {
        text += korvan::gas::ToString(korvan::gas::ReadException(*table, root->state(), root->function()));
    }
    return text.empty() ? 1 : 0;
}
