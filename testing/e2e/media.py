"""Media for the scenarios: test videos, clips seeded into the library, sound devices and what FFmpeg hears."""
import json
import os
import re
import subprocess

from desktop import Failure


ALSA_SYSTEM_CONFIG = "/usr/share/alsa/alsa.conf"


def alsa_test_device(desktop):
    """An ALSA configuration with a capture device "kivotest" (also the default): the file plugin
    over null, reading a 440 Hz sine as its input. ALSA_CONFIG_PATH replaces the files ALSA loads,
    so the system's alsa.conf comes first to keep its definitions (the null device among them).
    Answers the environment that gives the program this device."""
    if not os.path.exists(ALSA_SYSTEM_CONFIG):
        raise Failure(f"{ALSA_SYSTEM_CONFIG} is needed for the sound scenario (libasound2-data)")
    folder = os.path.join(desktop.root, "alsa")
    os.makedirs(folder)
    sine = os.path.join(folder, "sine.raw")
    # Long enough to outlast a slow start of capture on a crowded machine.
    subprocess.run(
        [
            "ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=48000:duration=240",
            "-ac",
            "2",
            "-f",
            "s16le",
            sine,
        ],
        check=True,
    )
    config = os.path.join(folder, "asound.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(
            'pcm.kivotest {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n'
            f'  infile "{sine}"\n  format "raw"\n'
            '  hint { show on description "Kivo test sine" }\n}\npcm.!default "kivotest"\n'
        )
    return {"ALSA_CONFIG_PATH": f"{ALSA_SYSTEM_CONFIG}:{config}", "KIVO_NO_AUDIO_DEVICES": "0"}


def audio_streams(path):
    done = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            "-select_streams",
            "a",
            "-show_entries",
            "stream=index,codec_name,duration",
            "-of",
            "json",
            path,
        ],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise Failure(f"ffprobe could not read {path}: {done.stderr.strip()}")
    return json.loads(done.stdout).get("streams", [])


def mean_volume(path, track=0):
    """The mean volume in dB of the audio stream `track` (from 0), by FFmpeg's volumedetect."""
    done = subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-nostats",
            "-i",
            path,
            "-map",
            f"0:a:{track}",
            "-af",
            "volumedetect",
            "-f",
            "null",
            "-",
        ],
        capture_output=True,
        text=True,
    )
    found = re.search(r"mean_volume: (-?[\d.]+|-inf) dB", done.stderr)
    if done.returncode != 0 or not found:
        raise Failure(f"volumedetect could not measure {path}: {done.stderr.strip()[-500:]}")
    return float(found.group(1))


def seeded_clip(desktop, title, seconds, item_id, **more):
    """A clip made in the library's clips folder and its library.json item (not written)."""
    library = os.path.join(desktop.home, "Kivo")
    os.makedirs(os.path.join(library, "clips"), exist_ok=True)
    video = os.path.join(library, "clips", f"{title}.mp4")
    make_video(video, seconds)
    item = {
        "id": item_id,
        "kind": "clip",
        "title": title,
        "path": video,
        "createdAt": "2026-01-02T03:04:05Z",
        "durationSeconds": float(seconds),
        "sizeBytes": os.path.getsize(video),
        "width": 640,
        "height": 360,
        "hasAudio": False,
        "thumbnail": None,
        "uploads": [],
    }
    item.update(more)
    return library, video, item


def make_video(path, seconds, bits_per_second=None):
    """A test video; with `bits_per_second`, noise keeps the encoder at about that rate, so the
    file is as large as an export needs to shrink."""
    picture = f"testsrc2=size=640x360:rate=25:duration={seconds}"
    rate = []
    if bits_per_second:
        picture += ",noise=alls=40:allf=t"
        rate = [
            "-preset",
            "ultrafast",
            "-b:v",
            str(bits_per_second),
            "-minrate",
            str(bits_per_second),
            "-maxrate",
            str(bits_per_second),
            "-bufsize",
            str(bits_per_second // 2),
        ]
    subprocess.run(
        [
            "ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            picture,
            "-c:v",
            "libx264",
            *rate,
            "-pix_fmt",
            "yuv420p",
            "-g",
            "25",
            "-movflags",
            "+faststart",
            path,
        ],
        check=True,
    )
