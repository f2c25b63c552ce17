"""Downloads the host's page starts: those its own browser performs count against the same bounds as
those the viewer fetches, and a refused one says why in the downloads panel (label: desktop)."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_case import DesktopCase, PROBE_LOCATIONS  # noqa: E402

# The page's browser saves these itself (no interception), slowly enough to still run while the
# page starts more.
SLOW_LOCATIONS = PROBE_LOCATIONS + """
        location /slow/ { alias @ROOT@/; limit_rate 8k; }
"""

ITEMS = ("[...document.querySelectorAll('#download-list .download-item')].map((r) => ["
         "r.querySelector('.download-name').textContent, r.querySelector('.download-status').textContent, "
         "r.querySelector('.download-size').textContent, r.querySelector('.download-error')?.textContent ?? ''])")

BUSY = "此主机同时进行的下载已达 4 个，请等其完成后再试"


def click_link(view, href, name=""):
    view.evaluate("(() => { const a = document.createElement('a'); a.href = %s; a.download = %s; "
                  "document.body.append(a); a.click(); a.remove(); })(); 0" % (href, json.dumps(name)),
                  user_gesture=True)


class DownloadLimitsTest(DesktopCase):
    demo_locations = SLOW_LOCATIONS

    def test_page_made_downloads_beyond_the_hosts_slots_are_refused_in_the_panel(self):
        viewer, main, remote, _, _ = self.start_and_connect()
        window = self.shown_windows("^Orvik Viewer - ")[0]
        remote.wait_true("!document.getElementById('confirm-modal').hidden")
        remote.evaluate("document.getElementById('confirm-modal-confirm').click(); 0")
        remote.wait_true("document.getElementById('confirm-modal').hidden")
        _, view = viewer.host_view()

        # Four slow ones the page's browser saves take the host's four slots.
        for n in range(4):
            click_link(view, json.dumps("/slow/sample.bin?n=%d" % n), "slow-%d.bin" % n)
        remote.wait_true("(%s).filter((i) => i[1].startsWith('下载中')).length === 4" % ITEMS, 60)

        # A file the page makes itself (blob:) is refused; one the viewer fetches waits its turn.
        click_link(view, "URL.createObjectURL(new Blob(['made in the page']))", "made-here.txt")
        remote.wait_true("(%s).some((i) => i[0] === 'made-here.txt' && i[1] === '下载失败' && i[3] === %s)"
                         % (ITEMS, json.dumps(BUSY)), 30)
        click_link(view, json.dumps("/videos/sample.bin"))
        remote.wait_true("(%s).some((i) => i[0] === 'sample.bin' && i[2] === '排队等待中')" % ITEMS, 30)

        remote.wait_true("!document.getElementById('download-panel').hidden")
        self.wait_element_on_screen(window, remote, "#download-panel", "with the refusal")
        self.screenshot_when_painted(remote, "download-refused-host-busy")
        self.assertNotIn("made-here.txt", viewer.downloads())

        # As the slow ones end, the waiting one gets a slot and arrives.
        remote.wait_true("(%s).filter((i) => i[1] === '已完成').length === 5" % ITEMS, 120)
        self.assertIn("sample.bin", viewer.downloads())
        self.assertEqual(len([i for i in remote.evaluate(ITEMS) if i[1] == '下载失败']), 1)


if __name__ == "__main__":
    unittest.main()
