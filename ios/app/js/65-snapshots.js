// Snapshots and thumbnails: a bitmap of the root view, a frame capture of
// the key window (no video plays there, so it falls back to the window's
// bitmap) saved to the photo library, and thumbnails of the development
// service's portrait clip.
Demo.step('snapshots: view bitmap and video frame', function (done) {
  var snapshots = NativeModules.VideoSnapshot;
  snapshots.captureViewBitmap(Demo.props.rootTag, 'demo root', false)
    .then(function (record) {
      console.log('snapshots: view bitmap ' + JSON.stringify(record));
      return snapshots.captureVideoFrame(0, 'demo frame');
    })
    .then(function (record) {
      console.log('snapshots: video frame, saved to the photo library ' + JSON.stringify(record));
      done();
    }, done);
}, { timeoutMs: 30000 });

Demo.step('snapshots: video thumbnails', function (done) {
  var snapshots = NativeModules.VideoSnapshot;
  var service = Demo.props.devService;
  if (!service) return done(new Error('the development service is not running'));
  var clip = service.httpUrl + '/snapshots/portrait.mp4';
  var first;
  snapshots.extractVideoThumbnail(clip)
    .then(function (record) {
      console.log('snapshots: thumbnail ' + JSON.stringify(record));
      if (!record || record.width !== 270 || record.height !== 480) throw new Error('expected 270 x 480');
      first = record;
      return snapshots.extractVideoThumbnail(clip);
    })
    .then(function (record) {
      console.log('snapshots: thumbnail again ' + JSON.stringify(record));
      if (!record || record.uri !== first.uri) throw new Error('the repeat should give the same file');
      return snapshots.extractVideoThumbnail('  ');
    })
    .then(function (record) {
      console.log('snapshots: thumbnail of blank text ' + JSON.stringify(record));
      if (record !== null) throw new Error('blank text should give null');
      done();
    })
    .then(null, done);
}, { timeoutMs: 30000 });
