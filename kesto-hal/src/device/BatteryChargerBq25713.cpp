/*
 * Drives a battery charger chip through register reads and writes over an IComm link. Setters
 * convert volts and amperes into step counts, pack them into register bytes and send them through
 * WriteRegs; ReadRegs sends a register address and then fetches the answer. Both refuse silently
 * while the driver is blocked or the link is not open. ADC values and status are kept in members
 * and reused until they age past cacheTime_. The constructor opens the link, and the destructor
 * turns boosting and charging off before closing it.
 */
#include "kesto-hal/BatteryChargerBq25713.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// The address goes out as the first byte of a transfer. Where a value spans two bytes, the low
// byte follows first and then the high one.
constexpr uint8_t kRegOption0 = 0x01;
constexpr uint8_t kRegChargeCurrent = 0x02;
constexpr uint8_t kRegMaxChargeVoltage = 0x04;
constexpr uint8_t kRegOtgVoltage = 0x06;
constexpr uint8_t kRegOtgCurrent = 0x09;
constexpr uint8_t kRegMinInputVoltage = 0x0A;
constexpr uint8_t kRegInputCurrentLimit = 0x0F;
constexpr uint8_t kRegStatus = 0x20;
constexpr uint8_t kRegAdcBlock = 0x24;
constexpr uint8_t kRegIds = 0x2E;
constexpr uint8_t kRegOption3 = 0x35;
constexpr uint8_t kRegAdcOption = 0x3A;

// These bits pair with the masks 0x7F and 0xEF, which clear them before the new state is put in.
constexpr uint8_t kLowPowerModeBit = 0x80;
constexpr uint8_t kOtgEnableBit = 0x10;
// Continuous conversion, start, 3.06 V full scale of CMPIN.
constexpr uint8_t kAdcControl = 0xE0;
// The charge-current field holds seven bits of 64 mA steps.
constexpr unsigned kMaxChargeSteps = 127;

// Taking unsigned makes a uint8_t argument print as a number; streamed directly it would print as
// a character. Callers add the 0x themselves.
std::string Hex(unsigned value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

const char* ErrorText()
{
    return std::strerror(errno);
}

bool Bit(uint8_t byte, int bit)
{
    return ((byte >> bit) & 1U) != 0;
}

}  // namespace

// A failed open is only logged and the object still exists; register calls then return false for
// as long as the link stays closed.
BatteryChargerBq25713::BatteryChargerBq25713(std::unique_ptr<IComm> link, NowFunction now) :
    link_(std::move(link)), now_(std::move(now))
{
    LOG(TRACE) << "Construct...";
    OpenConnection();
}

BatteryChargerBq25713::~BatteryChargerBq25713()
{
    // A driver that goes away leaves the chip neither boosting nor charging.
    SetOtg(false, 5.0F, 0.0F);
    SetChargeCurrent(0.0F, true);
    if (link_) {
        link_->Close();
    }
}

void BatteryChargerBq25713::OpenConnection()
{
    if (!link_ || !link_->Open()) {
        LOG(ERROR) << "Unable open communication";
    }
}

// bytes[0] is the register address and the rest is data, so count includes the address.
bool BatteryChargerBq25713::WriteRegs(const uint8_t* bytes, int count)
{
    if (blocked_ || !link_ || !link_->IsOpen() || count <= 0) {
        return false;
    }
    if (!link_->Write(std::vector<uint8_t>(bytes, bytes + count))) {
        LOG(ERROR) << "Unable to write to 0x" << Hex(bytes[0]) << " Errno: " << ErrorText();
        return false;
    }
    return true;
}

// out must hold count bytes. It is written only after a complete answer, so on failure the
// caller's buffer stays as it was.
bool BatteryChargerBq25713::ReadRegs(uint8_t reg, uint8_t* out, int count)
{
    if (blocked_ || !link_ || !link_->IsOpen() || count <= 0) {
        return false;
    }
    if (!link_->Write({reg})) {
        LOG(ERROR) << "Unable to send command to read from 0x" << Hex(reg) << " Errno: " << ErrorText();
        return false;
    }
    const auto bytes = link_->Read(static_cast<size_t>(count));
    if (!bytes) {
        LOG(ERROR) << "Unable to read " << count << " bytes from 0x" << Hex(reg) << " Errno: " << ErrorText();
        return false;
    }
    // A short answer would leave stale bytes in the caller's buffer.
    if (bytes->size() != static_cast<size_t>(count)) {
        LOG(ERROR) << "Unable to read " << count << " bytes from 0x" << Hex(reg) << ", got " << bytes->size();
        return false;
    }
    std::memcpy(out, bytes->data(), bytes->size());
    return true;
}

bool BatteryChargerBq25713::EnableADC(ADCOption channels)
{
    LOG(DEBUG) << "Enabling ADC: 0x" << Hex(channels);
    const uint8_t bytes[] = {kRegAdcOption, static_cast<uint8_t>(channels), kAdcControl};
    return WriteRegs(bytes, 3);
}

// An age equal to the limit already counts as stale, so a cacheTime_ of 0 makes each call read the
// chip.
bool BatteryChargerBq25713::IsFresh(bool valid, SteadyClock::time_point readTime) const
{
    return valid && now_() - readTime < std::chrono::seconds(cacheTime_);
}

// The pointer refers to a member that the next reading overwrites, so copy what must last. It is
// not null on failure; check valid, because the older numbers remain in place. A failed reading is
// tried again at the next call, as invalid values are not fresh.
BatteryChargerAdcValues* BatteryChargerBq25713::GetAdcValues(bool force)
{
    if (!force && IsFresh(adcValues_.valid, adcValues_.readTime)) {
        return &adcValues_;
    }
    uint8_t b[10] = {};
    if (!ReadRegs(kRegAdcBlock, b, 10)) {
        adcValues_.valid = false;
        return &adcValues_;
    }
    adcValues_.readTime = now_();
    adcValues_.valid = true;
    // Each byte is a step count, some with an offset. A b[8] of 80 gives 2.88 + 80 * 0.064 = 8 V
    // for vbat, and a b[6] of 255 gives 3.06 V for cmpin, the full scale chosen in kAdcControl.
    adcValues_.inputCurrentLimit = static_cast<float>(0.05 + (b[1] & 0x7F) * 0.05);
    adcValues_.vbus = static_cast<float>(3.2 + b[3] * 0.064);
    adcValues_.dischargeCurrent = static_cast<float>((b[4] & 0x7F) * 0.256);
    adcValues_.chargeCurrent = static_cast<float>((b[5] & 0x7F) * 0.064);
    adcValues_.cmpin = static_cast<float>(b[6] * 0.012);
    adcValues_.inputCurrent = static_cast<float>(b[7] * 0.05);
    adcValues_.vbat = static_cast<float>(2.88 + b[8] * 0.064);
    adcValues_.vsys = static_cast<float>(2.88 + b[9] * 0.064);
    return &adcValues_;
}

// Follows the same caching and validity rules as GetAdcValues.
BatteryChargerStatus* BatteryChargerBq25713::GetStatus(bool force)
{
    if (!force && IsFresh(status_.valid, status_.readTime)) {
        return &status_;
    }
    uint8_t b[2] = {};
    if (!ReadRegs(kRegStatus, b, 2)) {
        status_.valid = false;
        return &status_;
    }
    status_.readTime = now_();
    status_.valid = true;
    // b[1] carries the operating states and b[0] the faults. For b[0] = 0x20 and b[1] = 0x84, the
    // result is input present, fast charging and an input over-current fault.
    status_.inputPresent = Bit(b[1], 7);
    status_.fastCharging = Bit(b[1], 2);
    status_.preCharging = Bit(b[1], 1);
    status_.otgOn = Bit(b[1], 0);
    status_.inputOverVoltageFault = Bit(b[0], 7);
    status_.inputOverCurrentFault = Bit(b[0], 5);
    status_.batteryOverCurrentFault = Bit(b[0], 6);
    status_.otgOverVoltageFault = Bit(b[0], 1);
    status_.otgUnderVoltageFault = Bit(b[0], 0);
    return &status_;
}

bool BatteryChargerBq25713::SetLowPowerMode(bool enable)
{
    uint8_t b = 0;
    if (!ReadRegs(kRegOption0, &b, 1)) {
        return false;
    }
    // Only the top bit changes. SetWatchdog keeps its mode in the same register, so the byte is
    // read first and the other bits are written back.
    b = static_cast<uint8_t>((b & 0x7F) | (enable ? kLowPowerModeBit : 0));
    LOG(DEBUG) << (enable ? "Enabling" : "Disabling") << " low power mode. 0x" << Hex(b);
    const uint8_t bytes[] = {kRegOption0, b};
    const bool result = WriteRegs(bytes, 2);
    if (!enable) {
        // Leaving low-power mode switches the ADC on: every channel but system power.
        EnableADC(static_cast<ADCOption>(0xDF));
    }
    return result;
}

// Currents outside 0 to 8.191 A are sent as 0 A, which stops charging instead of leaving the
// previous current active.
bool BatteryChargerBq25713::SetChargeCurrent(float amperes, bool log)
{
    const double value = amperes;
    unsigned n = 0;
    if (value > 8.191 || value < 0) {
        LOG(WARNING) << "Charge current is out of bound, " << amperes << " A. Set to 0 A.";
    } else {
        // Adding half a step before truncating rounds to the nearest one: 1 A gives 1.032 / 0.064
        // = 16.1, so 16 steps or 1.024 A. Near the upper limit this reaches 128, which the cap
        // brings back to 127.
        n = static_cast<uint8_t>(std::trunc((value + 0.032) / 0.064));
        if (n > kMaxChargeSteps) {
            n = kMaxChargeSteps;
        }
    }
    if (log) {
        LOG(DEBUG) << "Setting charge current to " << amperes << " A, 0x" << Hex(n);
    }
    // The step count starts at bit 6 of the 16-bit value: 16 steps become 0x0400, sent as 0x00 and
    // 0x04.
    const uint8_t bytes[] = {kRegChargeCurrent, static_cast<uint8_t>((n << 6) & 0xFF), static_cast<uint8_t>(n >> 2)};
    return WriteRegs(bytes, 3);
}

bool BatteryChargerBq25713::SetInputCurrent(float amperes)
{
    double value = amperes;
    unsigned code = 0;
    if (value > 6.35 || value < 0.05) {
        LOG(WARNING) << "Input current is out of bound, " << amperes << " A. Set to 0.5 A";
        value = 0.5;
        // Code 9 stands for 0.05 + 9 * 0.05 = 0.5 A, the same scale GetAdcValues uses for
        // inputCurrentLimit.
        code = 9;
    } else {
        // Truncation keeps the limit from exceeding the request: 1.02 A gives 19.4, so code 19 or
        // 1 A.
        code = static_cast<uint8_t>(std::trunc((value - 0.05) / 0.05));
    }
    LOG(DEBUG) << "Setting input current limit to " << value << " A, 0x" << Hex(code);
    const uint8_t bytes[] = {kRegInputCurrentLimit, static_cast<uint8_t>(code), 0x00};
    return WriteRegs(bytes, 3);
}

// A value out of range leaves the register as it is, unlike the current setters, which write a
// fallback.
bool BatteryChargerBq25713::SetLowInputVoltageThreshold(float volts)
{
    const double value = volts;
    if (value > 19.52 || value < 3.2) {
        LOG(WARNING) << "Input voltage is out of bound, " << volts << " V. Ignoring command";
        return false;
    }
    // 5 V gives 1.8 / 0.064 = 28.1, so 28 steps above 3.2 V, or 4.992 V. Shifted by 6 bits that is
    // 0x0700, sent as 0x00 and 0x07.
    const auto n = static_cast<uint16_t>(std::trunc((value - 3.2) / 0.064));
    LOG(DEBUG) << "Setting low input voltage threshold to " << volts << " V.";
    const uint8_t bytes[] = {kRegMinInputVoltage, static_cast<uint8_t>((n << 6) & 0xFF),
                             static_cast<uint8_t>((n >> 2) & 0xFF)};
    return WriteRegs(bytes, 3);
}

bool BatteryChargerBq25713::SetMaxChargeVoltage(float volts)
{
    const double value = volts;
    if (value > 19.2 || value < 1.024) {
        LOG(WARNING) << "Max charge voltage is out of bound, " << volts << " V. Ignoring command";
        return false;
    }
    // Steps of 8 mV shifted by 3 bits make the register value read in millivolts: 10.004 V gives
    // 1250 steps, which is 10000 or 0x2710, sent as 0x10 and 0x27.
    const auto n = static_cast<uint16_t>(std::trunc(value / 0.008));
    LOG(DEBUG) << "Setting max charge voltage threshold to " << volts << " V.";
    const uint8_t bytes[] = {kRegMaxChargeVoltage, static_cast<uint8_t>((n << 3) & 0xFF),
                             static_cast<uint8_t>((n >> 5) & 0xFF)};
    return WriteRegs(bytes, 3);
}

// Writes voltage and current first and the enable bit last, so the output is not switched on
// before its limits are set. A value out of range or a failed write turns the request into a
// disable, which is still sent. The result tells whether the enable bit was written, so it can be
// true with OTG off.
bool BatteryChargerBq25713::SetOtg(bool enable, float volts, float amperes)
{
    double voltage = volts;
    double current = amperes;

    uint8_t voltageBytes[] = {kRegOtgVoltage, 0x00, 0x00};
    if (voltage > 20.8 || voltage < 4.28) {
        LOG(WARNING) << "OTG voltage is out of bound, " << volts << " V. Disabling OTG.";
        enable = false;
        voltage = 4.28;
    } else {
        // 5 V gives 3.72 / 0.0081 = 459.3, so 459, which shifted by 2 bits is 0x072C, sent as 0x2C
        // and 0x07.
        const auto n = static_cast<uint16_t>(std::trunc((voltage - 1.28) / 0.0081));
        voltageBytes[1] = static_cast<uint8_t>((n << 2) & 0xFF);
        voltageBytes[2] = static_cast<uint8_t>((n >> 6) & 0xFF);
    }
    if (!WriteRegs(voltageBytes, 3)) {
        enable = false;
    }

    uint8_t currentBytes[] = {kRegOtgCurrent, 0x00};
    if (current > 6.35 || current < 0) {
        LOG(WARNING) << "OTG current is out of bounds, " << amperes << "A. Disabling OTG.";
        enable = false;
        current = 0;
    } else {
        // Rounds to the nearest 50 mA step: 1 A gives 1.025 / 0.05 = 20.5, so 20.
        currentBytes[1] = static_cast<uint8_t>(std::trunc((current + 0.025) / 0.05));
    }
    if (!WriteRegs(currentBytes, 2)) {
        enable = false;
    }

    bool result = false;
    uint8_t b = 0;
    if (ReadRegs(kRegOption3, &b, 1)) {
        b = static_cast<uint8_t>((b & 0xEF) | (enable ? kOtgEnableBit : 0));
        const uint8_t bytes[] = {kRegOption3, b};
        result = WriteRegs(bytes, 2);
    }

    if (result) {
        LOG(DEBUG) << (enable ? "Enabling" : "Disabling") << " OTG mode: Voltage: " << voltage
                   << " V, Current: " << current << " A.";
    } else if (!blocked_) {
        LOG(ERROR) << "Could not " << (enable ? "enable" : "disable") << " OTG mode. ";
    }
    return result;
}

// The mode takes bits 5 and 6, which 0x9F clears, and the low-power bit above them is kept. Mode 3
// on a register of 0x87 gives 0xE7.
bool BatteryChargerBq25713::SetWatchdog(WatchdogSettings setting)
{
    uint8_t b = 0;
    if (!ReadRegs(kRegOption0, &b, 1)) {
        return false;
    }
    const auto mode = static_cast<unsigned>(setting) & 0x03;
    b = static_cast<uint8_t>((b & 0x9F) | (mode << 5));
    LOG(DEBUG) << "Setting watchdog to mode " << mode << ", 0x" << Hex(b);
    const uint8_t bytes[] = {kRegOption0, b};
    return WriteRegs(bytes, 2);
}

// An empty string means the identification could not be read, and IsAvailable relies on that.
std::string BatteryChargerBq25713::GetDeviceInfo()
{
    uint8_t ids[2] = {};
    if (!ReadRegs(kRegIds, ids, 2)) {
        if (!blocked_) {
            LOG(ERROR) << "Could not read device information!";
        }
        return {};
    }
    return "Manufacturer ID:" + std::to_string(ids[0]) + ", Device ID:" + std::to_string(ids[1]);
}

bool BatteryChargerBq25713::IsAvailable()
{
    return !GetDeviceInfo().empty();
}

// Stops register reads as well as writes. Cached values are still returned while they are fresh,
// after which GetStatus and GetAdcValues report invalid data. The destructor's shutdown writes are
// refused too while this is set.
void BatteryChargerBq25713::SetReadOnly(bool readOnly)
{
    blocked_ = readOnly;
}

}  // namespace kesto
