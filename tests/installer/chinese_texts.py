#!/usr/bin/env python3
"""Our Chinese texts outside the program's code read as Chinese: every
LangString for LANG_SIMPCHINESE in the installer script, and every caption
and label of a dialog in a resource script, has Chinese in it, no English
words besides the names Chinese Windows itself writes in Latin letters,
full-width punctuation beside Chinese, and "……" rather than "...".

    chinese_texts.py <installer.nsi | dialog.rc> ...
"""
import re
import sys

# Names as Chinese users meet them, in Latin letters: Windows', and the picture
# sites' own (Wallhaven has no Chinese name).
KEPT_LATIN = {"Windows", "HTTP", "HTTPS", "http", "https", "INI", "Vemrak", "IP", "IPv", "NAS", "Alt",
              "Wallhaven"}
ASCII_MARKS = ",.:;!?()"


def is_han(c):
    return "\u4e00" <= c <= "\u9fff"


def faults_of(text):
    # Variables (with the folders named under them), line breaks and the "(&S)"
    # access keys are not prose.
    text = re.sub(r"\$\{[^}]*\}|\$\([^)]*\)|\$\\[rnt]|\$\w+(\\[\w.-]+)*", " ", text)
    text = re.sub(r"\(&\w\)", "", text)
    # What the user typed or named is quoted “so”: not ours to word.
    text = re.sub(r"“[^”]*”", "“”", text)
    faults = []
    if not text.strip():
        return faults  # a name only, such as ${PRODUCT_NAME}
    if not any(is_han(c) for c in text):
        faults.append("no Chinese")
    # Words, not numbers such as an address's hex digits ("fd00", "IPv6").
    for word in re.findall(r"[A-Za-z0-9]+", text):
        if len(word) > 1 and word.isalpha() and word not in KEPT_LATIN:
            faults.append(f"English word {word!r}")
    for i, c in enumerate(text):
        if c in ASCII_MARKS and (
            (i > 0 and is_han(text[i - 1])) or (i + 1 < len(text) and is_han(text[i + 1]))
        ):
            faults.append(f"ASCII {c!r} beside Chinese")
    if "..." in text:
        faults.append('"..." for "……"')
    return faults


def texts_of(path):
    script = open(path, encoding="utf-8").read()
    if path.endswith(".rc"):
        # CAPTION "..." and LTEXT/PUSHBUTTON/GROUPBOX... "..." lines.
        return [
            (f"{path}:{kind}", text)
            for kind, text in re.findall(
                r'^\s*(CAPTION|[A-Z]*TEXT|[A-Z]*BUTTON|GROUPBOX)\s+"([^"]*)"', script, re.M
            )
            if text
        ]
    return re.findall(r'^LangString\s+(\w+)\s+\$\{LANG_SIMPCHINESE\}\s+"(.*)"\s*$', script, re.M)


def main():
    failed = 0
    texts = []
    for path in sys.argv[1:]:
        found = texts_of(path)
        if not found:
            print(f"no Chinese texts found in {path}", file=sys.stderr)
            failed += 1
        texts += found
    for name, text in texts:
        faults = faults_of(text)
        if faults:
            failed += 1
            print(f"FAILED: {name}: {'; '.join(faults)}: {text}", file=sys.stderr)
    # The rule itself, on texts the installer once had.
    for bad in ["正在结束运行中的壁纸切换...", "Choose when it starts", "选择何时启动."]:
        if not faults_of(bad):
            failed += 1
            print(f"FAILED: the check passes {bad!r}", file=sys.stderr)
    print(f"{len(texts)} Chinese texts checked")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
