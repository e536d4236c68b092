"""Why a call failed: the tool's table of reasons (tools/quorvan/common/reasons.cpp),
word for word, so that the package, the tool and its viewer explain each
failure alike. The test tool.reasons_agree holds the two to each other.

Each entry: the key an exception carries as ``reason``, what happened, what
to do. The package adds its own call for the doing (``set_sleep(...)``).
"""

# key: (words, todo), in the tool's order.
REASONS = {
    "asleep": ("the sensor is asleep: it sends no frames while its sleep mode is on",
               "wake it: set the sleep mode to awake"),
    "stream stopped": ("the image stream is stopped", "start the image stream again"),
    "no answer": ("the sensor does not answer register reads (its driver or its link failed)",
                  "unplug the sensor and plug it in again, then open it anew"),
    "unplugged": ("the sensor is unplugged: the system lists it no more", "plug it in again, then open it anew"),
    "mode not in table": ("the sensor answered, but its registers hold values that are in no row of the mode's table",
                          "set the mode again, or load the default parameters"),
    "end of recording": ("the recording has no more frames: the replay reached its end",
                         "ask for no more frames than it holds, or replay it in a loop"),
    "wrong kind": ("the recording holds no frames of the kind asked for", "ask for the kind of frames it holds"),
    "cut short": ("the recording was cut short: it lacks its end record (a crash, a killed process, a full disk or a "
                  "pulled cable)",
                  "every whole frame before the cut reads as usual; record again for a complete file"),
}


def text(key, hint=None):
    """The sentence for a reason, "words; todo", with the package's own call in
    brackets when there is one: the tool's sentence with Python's hint."""
    words, todo = REASONS[key]
    return "%s; %s%s" % (words, todo, " (%s)" % hint if hint else "")
