import os

VOICES = {"af_heart", "af_nicole", "af_bella", "af_sarah"}


def record(line):
    target = os.environ.get("STANDIN_RECORD")
    if target:
        with open(target, "a") as out:
            out.write(line + "\n")


class EspeakConfig:
    def __init__(self, lib_path=None, data_path=None):
        self.lib_path = lib_path
        self.data_path = data_path


class Kokoro:
    def __init__(self, model_path, voices_path, espeak_config=None):
        with open(model_path) as model:
            self.mode = (model.readline().strip() or "fine")
        with open(voices_path):
            pass
        data = espeak_config.data_path if espeak_config else None
        record("espeak %s exists=%s" % (data, bool(data) and os.path.isdir(data)))
        if self.mode == "fail-load":
            raise RuntimeError("the model could not be loaded")

    def create(self, text, voice="af_heart", speed=1.0, lang="en-us"):
        record("create %r %s %s %s" % (text, voice, speed, lang))
        if voice not in VOICES:
            raise ValueError("unknown voice: " + voice)
        if self.mode == "raise":
            raise RuntimeError("phonemizer data unusable")
        if self.mode == "no-samples":
            return [], 24000
        return [0.0] * 12000, 24000
