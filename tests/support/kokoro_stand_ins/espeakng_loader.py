import os


def get_data_path():
    return os.environ.get("STANDIN_ESPEAK_DATA", "/nonexistent/espeak-ng-data")


def get_library_path():
    return "/stand-in/libespeak-ng.so.1"
