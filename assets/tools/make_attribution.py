#!/usr/bin/env python3
"""Writes the attribution document in its two variants from web/attribution.json:

  <out>/third-party-licenses.ja.html      the Japanese-headed document, the body
                                          of the page /third-party-licenses
  <out>/manual/third-party-licenses.html  the English manual page

  make_attribution.py <repository root> <out folder> [--with-models]

The build runs it. Library versions come from dpkg-query, licence texts from
/usr/share/common-licenses, the packages' copyright files and the repository,
so the document names what this machine's build really links. The model rows
appear only in a build given the model files. Anything missing stops it.
"""
import html
import json
import os
import subprocess
import sys

COMMON = "/usr/share/common-licenses"
DOC = "/usr/share/doc"


def fail(message):
    sys.exit(f"make_attribution.py: {message}")


def esc(text):
    return html.escape(text, quote=True)


def package_field(package, field):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}", package], check=True,
                             capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        fail(f"dpkg-query knows no installed package {package} (scripts/install-deps.sh installs it)")
    return out


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        fail(f"cannot read licence text {path}: {e.strerror}")


def copyright_paragraph(package, name):
    """The text of the stand-alone "License: <name>" paragraph of a Debian copyright file."""
    path = os.path.join(DOC, package, "copyright")
    for paragraph in read(path).split("\n\n"):
        lines = paragraph.strip("\n").split("\n")
        if lines[0] == f"License: {name}" and len(lines) > 1 and lines[1].startswith(" "):
            body = [("" if line.strip() == "." else line[1:]) for line in lines[1:]]
            return "\n".join(body).rstrip() + "\n"
    fail(f"{path} has no paragraph for the licence {name}")


def licence_text(entry, root):
    if "common" in entry:
        return read(os.path.join(COMMON, entry["common"]))
    if "repository" in entry:
        return read(os.path.join(root, entry["repository"]))
    if "paragraph" in entry:
        return copyright_paragraph(entry["debian"], entry["paragraph"])
    text = read(os.path.join(DOC, entry["debian"], "copyright"))
    start = text.find(entry["from"])
    end = text.find(entry["to"], start)
    if start < 0 or end < 0:
        fail(f"the copyright file of {entry['debian']} does not hold {entry['from']!r}")
    return text[start:end + len(entry["to"])] + "\n"


WORDS = {
    "en": dict(h1="Third-party licenses", back="Back to the manual", home="index.html",
               intro="Velto carries and is built from the components and libraries below, under the licences whose texts follow.",
               components="Bundled components", libraries="Dependencies", texts="License texts",
               component_cols=("Name", "Version", "License", "Files", "Source"),
               library_cols=("Name", "Version", "License", "Source"),
               source="Source", registry="Package", repository="Repository"),
    "ja": dict(h1="サードパーティーライセンス", back="ダッシュボードに戻る", home="/",
               intro="Veltoには以下のコンポーネントが含まれ、以下のライブラリを使って作られています。各ライセンスの本文は最後にあります。",
               components="同梱コンポーネント", libraries="依存関係", texts="ライセンス本文",
               component_cols=("名前", "バージョン", "ライセンス", "ファイル", "入手元"),
               library_cols=("名前", "バージョン", "ライセンス", "入手元"),
               source="入手元", registry="パッケージ", repository="リポジトリ"),
}


def link(href, text):
    return f'<a href="{esc(href)}">{esc(text)}</a>'


def table(cols, rows):
    head = "".join(f"<th>{esc(c)}</th>" for c in cols)
    body = "\n".join("        <tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>" for row in rows)
    return (f'    <div class="license-table-wrap">\n      <table class="license-table">\n'
            f"        <thead><tr>{head}</tr></thead>\n        <tbody>\n{body}\n        </tbody>\n"
            f"      </table>\n    </div>\n")


def document(lang, data, root, with_models):
    w = WORDS[lang]
    lock = json.loads(read(os.path.join(root, "web", "vendor", "package-lock.json")))["packages"]
    components = []
    for c in data["components"]:
        if c.get("model") and not with_models:
            continue
        version = c.get("version", "")
        if "npm" in c:
            version = lock["node_modules/" + c["npm"]]["version"]
        elif "npm_version_of" in c:
            version += f" (npm {c['npm_version_of']} {lock['node_modules/' + c['npm_version_of']]['version']})"
        elif version == "project":
            version = data["project_version"]
        components.append((esc(c["name"]), esc(version), esc(c["license"]), esc(c["files"]),
                           link(c["source"], w["source"]) if c["source"].startswith("http") else esc(c["source"])))
    libraries = []
    for lib in data["libraries"]:
        package = lib["package"]
        homepage = package_field(package, "Homepage") or f"https://tracker.debian.org/pkg/{package}"
        libraries.append((esc(lib["name"]), esc(package_field(package, "Version")), esc(lib["license"]),
                          link(f"https://packages.debian.org/bookworm/{package}", w["registry"]) + " " +
                          link(homepage, w["repository"])))
    # A text is titled with the identifiers the tables use for it, so a reader finds it by name.
    texts = "\n".join(f'    <details class="license-text">\n      <summary>{esc(", ".join(t["ids"]))}</summary>\n'
                      f'      <pre>{esc(licence_text(t, root))}</pre>\n    </details>' for t in data["texts"])
    return (f'<header class="license-page-header">\n  <a class="license-page-brand" href="{w["home"]}">Velto</a>\n'
            f'  <a href="{w["home"]}">{esc(w["back"])}</a>\n</header>\n'
            f'<main class="license-page">\n  <header>\n    <h1>{esc(w["h1"])}</h1>\n    <p>{esc(w["intro"])}</p>\n  </header>\n'
            f'  <section>\n    <h2>{esc(w["components"])}</h2>\n{table(w["component_cols"], components)}  </section>\n'
            f'  <section>\n    <h2>{esc(w["libraries"])}</h2>\n{table(w["library_cols"], libraries)}  </section>\n'
            f'  <section>\n    <h2>{esc(w["texts"])}</h2>\n{texts}\n  </section>\n</main>\n')


MANUAL_FRAME = """<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Velto Third-party licenses | Brindle Works</title>
  <link rel="icon" type="image/png" href="img/velto-icon.png">
  <link rel="stylesheet" href="manual.css">
</head>
<body class="license-body">
  <header class="site-header">
    <a class="brand" href="index.html">
      <span class="brand-mark"><img src="img/velto-icon.png" alt="" width="46" height="46"></span>
      <span class="brand-name"><strong class="velto-logo">Velto</strong><small>Brindle Works</small></span>
    </a>
    <button class="nav-toggle" type="button" aria-expanded="false" aria-controls="site-nav">Menu</button>
    <nav class="site-nav" id="site-nav">
      <a href="index.html">User Guide</a>
      <a href="terms.html">Terms of Use</a>
      <a class="language-button" href="ja/index.html" lang="ja">日本語</a>
    </nav>
  </header>
{document}
  <footer class="site-footer">
    <nav>
      <a href="index.html">User Guide</a>
      <a href="terms.html">Terms of Use</a>
      <a href="ja/index.html" lang="ja">日本語</a>
    </nav>
  </footer>
  <script src="manual.js"></script>
</body>
</html>
"""


def main(argv):
    if len(argv) < 3:
        fail("usage: make_attribution.py <repository root> <out folder> [--with-models] [--version X]")
    root, out = argv[1], argv[2]
    with_models = "--with-models" in argv
    data = json.loads(read(os.path.join(root, "web", "attribution.json")))
    data["project_version"] = argv[argv.index("--version") + 1] if "--version" in argv else "0.1.0"
    os.makedirs(os.path.join(out, "manual"), exist_ok=True)
    outputs = {
        os.path.join(out, "third-party-licenses.ja.html"): document("ja", data, root, with_models),
        os.path.join(out, "manual", "third-party-licenses.html"):
            MANUAL_FRAME.format(document=document("en", data, root, with_models)),
    }
    for path, text in outputs.items():
        # Unchanged bytes keep the file's time, so nothing is embedded again.
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
