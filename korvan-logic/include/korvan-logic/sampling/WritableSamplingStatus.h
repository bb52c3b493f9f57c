#pragma once

namespace korvan {

// Stand-in until the sampling records are built: the status record of one
// sampling run. The state machine only owns it and hands it on; it reads and
// writes none of its fields.
class WritableSamplingStatus {
public:
    WritableSamplingStatus() = default;
    virtual ~WritableSamplingStatus() = default;
    WritableSamplingStatus(const WritableSamplingStatus&) = delete;
    WritableSamplingStatus& operator=(const WritableSamplingStatus&) = delete;
};

}  // namespace korvan
