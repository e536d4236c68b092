#!/usr/bin/env python3
"""What publishing sensors over DDS costs, against what the tool does with the
same frames locally, on loopback:

  (a) CPU per frame of `quorvan publish -n N` of one simulated sensor beside
      `quorvan capture -n N` of the same sensor (the ratio);
  (b) latency from a frame's header stamp (the publisher's wall clock at the
      frame's arrival) to its receipt by a subscriber, p50 and p99, best
      effort and reliable;
  (c) four sensors at 30 frames a second with point clouds: frames lost at a
      subscriber of all four (the network library's count of sequence gaps,
      goal 0) and the publisher's CPU per frame against (a)'s one sensor.

CPU times are the children's own (getrusage), taken as each is reaped.

    bench/net_bench.py --build build/linux [--frames 200] [--seconds 10]
"""

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

FOUR = ["1A2B3C", "2B3C4D", "3C4D5E", "4D5E6F"]  # QUORVAN_SIM_SENSORS=4 (sim/README.md)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def published(text):
    return sum(int(n) for n in re.findall(r"(\d+) frames published", text))


def run_cpu(cmd, env):
    before = children_cpu()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return children_cpu() - before, r.stdout


def publish_with_subscriber(tool, sub, env, publish_args, serials, seconds):
    """Publisher and subscriber side by side; the subscriber follows each
    sensor for `seconds` from its first frame. Returns the publisher's CPU
    seconds, frames published and the subscriber's lines."""
    pub = subprocess.Popen([tool] + publish_args + ["-t", str(seconds + 6)], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    time.sleep(1)
    r = subprocess.run([sub, str(seconds)] + serials, env=env, capture_output=True, text=True, timeout=seconds + 60)
    middle = children_cpu()
    out, _ = pub.communicate(timeout=seconds + 60)
    after = children_cpu()
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    if r.returncode != 0 or len(lines) != len(serials):
        sys.exit(f"the subscriber failed ({r.returncode}): {r.stdout}{r.stderr}")
    return after - middle, published(out), lines, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--frames", type=int, default=200, help="frames of (a), at the sensor's 20 a second")
    parser.add_argument("--seconds", type=int, default=10, help="seconds of (b) and (c)")
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.build, "bin", "quorvan"))
    sub = os.path.abspath(os.path.join(args.build, "bench", "quorvan_net_subscriber_bench"))
    for p in (tool, sub):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: cmake --build --preset linux --target quorvan quorvan_net "
                     "quorvan_net_subscriber_bench")
    env = dict(os.environ, QUORVAN_SIM_STATE="off")
    for name in ("QUORVAN_SIM_SENSORS", "QUORVAN_SIM_REPLAY", "QUORVAN_SIM_CLOCK", "QUORVAN_SIM_FAULTS"):
        env.pop(name, None)
    # A domain of its own, so that other publishers on loopback stay apart.
    env.setdefault("ROS_DOMAIN_ID", "87")
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} CPUs, {model}; load {os.getloadavg()[0]:.1f}; "
          f"ROS_DOMAIN_ID {env['ROS_DOMAIN_ID']}")

    with tempfile.TemporaryDirectory(prefix="quorvan-net-bench-") as tmp:
        # (a) one sensor, N frames, published (nobody subscribed) and captured.
        n = args.frames
        pub_cpu, out = run_cpu([tool, "publish", "-n", str(n)], env)
        pub_frames = published(out)
        cap_cpu, _ = run_cpu([tool, "capture", "-n", str(n), "-o", os.path.join(tmp, "capture")], env)
        pub_pf = pub_cpu / pub_frames
        cap_pf = cap_cpu / n
        print(f"(a) one sensor, {n} frames: publish {pub_pf * 1e6:.0f} us CPU per frame, capture "
              f"{cap_pf * 1e6:.0f} us; publish / capture {pub_pf / cap_pf:.2f}x")

        # (b) latency on loopback, one sensor.
        for qos in ([], ["--reliable"]):
            _, _, lines, _ = publish_with_subscriber(tool, sub, env, ["publish"] + qos, [FOUR[0]], args.seconds)
            s = lines[0]
            print(f"(b) latency, {'reliable' if qos else 'best effort'}: p50 {s['latency_p50_us'] / 1e3:.2f} ms, "
                  f"p99 {s['latency_p99_us'] / 1e3:.2f} ms, max {s['latency_max_us'] / 1e3:.2f} ms "
                  f"over {s['frames']} frames, {s['lost']} lost")

        # (c) four sensors at 30 frames a second, with point clouds.
        state = os.path.join(tmp, "state")
        four = dict(env, QUORVAN_SIM_SENSORS="4", QUORVAN_SIM_STATE=state)
        for serial in FOUR:  # set drives one sensor at a time; the state file keeps each one's mode
            run_cpu([tool, "--sensor", "serial:" + serial, "set", "speed", "30"], four)
        for qos in ([], ["--reliable"]):
            cpu, frames, lines, out = publish_with_subscriber(tool, sub, four,
                                                              ["--sensor", "all", "publish", "--points"] + qos,
                                                              FOUR, args.seconds)
            lost = sum(s["lost"] for s in lines)
            taken = sum(s["frames"] for s in lines)
            span = sum(s["last_sequence"] - s["first_sequence"] + 1 for s in lines)
            rate = [s["frames"] / args.seconds for s in lines]
            pf = cpu / frames
            print(f"(c) four sensors at 30 fps with points, {'reliable' if qos else 'best effort'}: "
                  f"{frames} published, subscriber took {taken} of the {span} in its window "
                  f"({min(rate):.1f}-{max(rate):.1f} frames/s each), lost {lost} (goal 0); "
                  f"publisher {pf * 1e6:.0f} us CPU per frame, {pf / pub_pf:.2f}x one sensor's without points; "
                  f"p50 {max(s['latency_p50_us'] for s in lines) / 1e3:.2f} ms, "
                  f"p99 {max(s['latency_p99_us'] for s in lines) / 1e3:.2f} ms (worst sensor)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
