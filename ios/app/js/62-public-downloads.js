// Saved files: the media part's clip saved into Downloads under a name that
// must be mended, opened in the preview, saved again in place, deleted, and
// opened once more, which must fail.
Demo.step('downloads: save, open, delete', function (done) {
  var downloads = NativeModules.PublicDownloads;
  if (!DemoMedia.clipUri) {
    done(new Error('the media part made no clip'));
    return;
  }
  var savedUri = null;

  function expect(value, wanted, what) {
    if (value !== wanted) throw new Error(what + ': ' + value);
  }
  function finish(error) {
    if (error) console.log('downloads: failed: ' + (error.message || String(error)));
    done(error);
  }

  downloads.saveToDownloads(DemoMedia.clipUri, '演示/片段:1.mp4', 'video/mp4')
    .then(function (uri) {
      savedUri = uri;
      var name = decodeURIComponent(uri.substring(uri.lastIndexOf('/') + 1));
      console.log('downloads: saved ' + uri + ' as ' + name);
      expect(name, '演示_片段_1.mp4', 'saved under another name');
      return downloads.openPublicDownload(uri, 'video/mp4');
    })
    .then(function (opened) {
      console.log('downloads: opened in the preview: ' + opened);
      expect(opened, true, 'not opened');
      return downloads.saveToDownloads(savedUri, '演示_片段_1.mp4', 'video/mp4');
    })
    .then(function (again) {
      console.log('downloads: saved again in place: ' + again);
      expect(again, savedUri, 'saved elsewhere');
      return downloads.deletePublicDownload(savedUri);
    })
    .then(function (deleted) {
      console.log('downloads: deleted: ' + deleted);
      return downloads.openPublicDownload(savedUri, 'video/mp4').then(function () {
        throw new Error('the deleted file opened');
      }, function (error) {
        console.log('downloads: opening it again: ' + error.code + ' ' + error.message);
        expect(error.code, 'E_NOT_FOUND', 'opening it again failed otherwise');
      });
    })
    .then(function () { finish(); }, finish);
});
