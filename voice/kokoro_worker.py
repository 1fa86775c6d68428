"""The local voice worker: loads the Kokoro model once, then renders requests to WAV files.

Protocol: JSON lines on stdin and stdout. The first output line is the ready line,
{"ready": true, "load_ms": N} or {"ready": false, "error": "..."}; then one reply per request,
{"id": ..., "ok": true, "ms": N, "secs": S} or {"id": null, "ok": false, "error": "..."}.
With --check it renders one phrase and exits 0, or 3 when the phrase has no audio.
"""

import atexit
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STARTED = time.monotonic()
# eSpeak NG refuses data paths of 160 bytes or more; ours sit deep in Application Support.
ESPEAK_PATH_LIMIT = 150
copied_espeak = []


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def short(error):
    return str(error)[:300]


def remove_copies():
    for folder in copied_espeak:
        shutil.rmtree(folder, ignore_errors=True)


atexit.register(remove_copies)


def load():
    import soundfile
    from kokoro_onnx import EspeakConfig, Kokoro
    import espeakng_loader

    data = espeakng_loader.get_data_path()
    if len(os.fsencode(data)) >= ESPEAK_PATH_LIMIT:
        folder = tempfile.mkdtemp(prefix="qv-espeak-", dir="/tmp")
        copied_espeak.append(folder)
        copy = os.path.join(folder, "espeak-ng-data")
        shutil.copytree(data, copy)
        data = copy
    config = EspeakConfig(lib_path=espeakng_loader.get_library_path(), data_path=data)
    engine = Kokoro(os.path.join(HERE, "kokoro-v1.0.onnx"), os.path.join(HERE, "voices-v1.0.bin"), espeak_config=config)
    return engine, soundfile


def check(engine):
    samples, rate = engine.create("Ready.", voice="af_heart", speed=1.0, lang="en-us")
    sys.exit(3 if len(samples) == 0 or not rate or rate <= 0 else 0)


def serve(engine, soundfile):
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
            began = time.monotonic()
            samples, rate = engine.create(
                request["text"],
                voice=request.get("voice", "af_heart"),
                speed=float(request.get("speed", 1.0)),
                lang="en-us",
            )
            soundfile.write(request["out"], samples, rate)
            emit({
                "id": request.get("id"),
                "ok": True,
                "ms": int((time.monotonic() - began) * 1000),
                "secs": round(len(samples) / rate, 2),
            })
        except Exception as error:  # every failure of a request is its reply
            emit({"id": None, "ok": False, "error": short(error)})


def main():
    try:
        engine, soundfile = load()
    except Exception as error:
        emit({"ready": False, "error": short(error)})
        sys.exit(2)
    emit({"ready": True, "load_ms": int((time.monotonic() - STARTED) * 1000)})
    if "--check" in sys.argv[1:]:
        check(engine)
    serve(engine, soundfile)


if __name__ == "__main__":
    main()
