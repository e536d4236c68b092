// Compact renderings of the request log, so that tests compare whole traces.
#include <cstdio>

#include "sim/sensor_facts.h"
#include "sim/sim.h"

namespace qsim {

namespace {

// Pads with zeros to at least `digits` and does not cut longer values: 5 in two digits gives "05".
std::string hex(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%0*X", digits, value);
    return buf;
}

// The size check matters as much as the code: decodeTransfer reads the first four bytes of the
// packet without a check of its own.
bool isTransfer(const Request &rq)
{
    return rq.code == qdriver::kIoctlRegisterRequest && rq.inSize == kRegisterPacketBytes;
}

// Bit 0 of the first byte marks a write and the other seven hold the target; the register follows,
// low byte first. A1 8C 14 0B is a write of 0B to 50:148C.
RegisterOp decodeTransfer(const Request &rq)
{
    RegisterOp op;
    op.write = (rq.in[0] & 1) != 0;
    op.target = static_cast<uint8_t>(rq.in[0] >> 1);
    op.reg = static_cast<uint16_t>(rq.in[1] | (rq.in[2] << 8));
    op.data = rq.in[3];
    op.ok = rq.ok;
    return op;
}

// Walks the log, joining each read transfer with the result right after it.
template <typename Visit>
void walk(const std::vector<Request> &log, Visit visit)
{
    for (size_t i = 0; i < log.size(); ++i) {
        const Request &rq = log[i];
        if (isTransfer(rq)) {
            RegisterOp op = decodeTransfer(rq);
            if (!op.write && rq.ok && i + 1 < log.size() && log[i + 1].code == qdriver::kIoctlRegisterResult) {
                // Advancing i consumes the result, so it is not visited again as a request. A
                // result that does not directly follow a successful read is visited alone, with a
                // null op.
                const Request &res = log[++i];
                op.hasResult = true;
                op.ok = res.ok;
                op.data = res.ok ? res.out[3] : 0;
            }
            visit(&rq, &op);
        } else {
            visit(&rq, nullptr);
        }
    }
}

std::string render(const std::vector<Request> &log, bool frames)
{
    std::string out;
    walk(log, [&](const Request *rq, const RegisterOp *op) {
        std::string token;
        if (op != nullptr) {
            token = std::string(op->write ? "W" : "R") + hex(op->target, 2) + ":" + hex(op->reg, 4);
            // Reads end in four ways: "=0B" with a result, "=!" when fetching the result failed,
            // "!" when the read itself failed, and nothing when no result followed.
            if (op->write) token += "=" + hex(op->data, 2) + (op->ok ? "" : "!");
            else if (!rq->ok) token += "!";
            else if (op->hasResult) token += op->ok ? "=" + hex(op->data, 2) : "=!";
        } else if (rq->code == qdriver::kIoctlRegisterResult) {
            token = rq->ok ? "RES" : "RES!";
        } else if (rq->code == qdriver::kIoctlStreamStart) {
            token = rq->ok ? "START" : "START!";
        } else if (rq->code == qdriver::kIoctlStreamStop) {
            token = rq->ok ? "STOP" : "STOP!";
        } else if (rq->code == qdriver::kIoctlReadFrame) {
            // Returning before the separator is added leaves no double space where a frame was
            // skipped.
            if (!frames) return;
            token = rq->ok ? "F" + std::to_string(rq->outSize) : "F!";
        } else {
            token = "X" + hex(rq->code, 6) + (rq->ok ? "" : "!");
        }
        if (!out.empty()) out += ' ';
        out += token;
    });
    return out;
}

} // namespace

// Copies each op, because the one walk passes lives only for that visit.
std::vector<RegisterOp> registerOps(const std::vector<Request> &log)
{
    std::vector<RegisterOp> ops;
    walk(log, [&](const Request *, const RegisterOp *op) {
        if (op != nullptr) ops.push_back(*op);
    });
    return ops;
}

std::string renderTrace(const std::vector<Request> &log)
{
    return render(log, true);
}

// Only frame reads are left out; stream starts, stops and unknown requests still appear.
std::string renderRegisterTrace(const std::vector<Request> &log)
{
    return render(log, false);
}

} // namespace qsim
