def write(path, samples, rate):
    with open(path, "wb") as out:
        out.write(b"RIFF" + str(len(samples)).encode() + b"@" + str(rate).encode())
