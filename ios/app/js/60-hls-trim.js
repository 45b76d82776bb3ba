// HLS to MP4, durations and a clip, against the development service's demo
// HLS: download it with progress, probe the MP4 and the playlist, cut a clip
// and probe it, then cancel a second download. Later parts find the clip in
// DemoMedia.clipUri.
var DemoMedia = {
  clipUri: null,
  // The development service's media folder, or null without the service.
  mediaUrl: function (path) {
    var service = Demo.props.devService;
    return service && service.httpUrl ? service.httpUrl + '/media/' + path : null;
  }
};

Demo.step('media: HLS download, probe and trim', function (done) {
  var downloader = NativeModules.HlsDownloader;
  var probe = NativeModules.MediaProbe;
  var trim = NativeModules.MediaTrim;
  var playlist = DemoMedia.mediaUrl('hls/vod.m3u8');
  if (!playlist) {
    done(new Error('the development service is not running'));
    return;
  }
  var emitter = new NativeEventEmitter(downloader);
  var subscription = emitter.addListener('HlsDownloadProgress', function (body) {
    console.log('media: ' + body.id + ' ' + Math.round(body.progress * 100) + '% (' + body.downloadedBytes +
                ' of about ' + body.totalBytes + ' bytes)');
  });
  var mp4Seconds = 0;
  var savedUri = null;

  function near(a, b, within) { return Math.abs(a - b) <= within; }
  function finish(error) {
    subscription.remove();
    if (error) console.log('media: failed: ' + (error.message || String(error)));
    done(error);
  }

  downloader.downloadToMp4('demo-hls', playlist, '', null)
    .then(function (saved) {
      console.log('media: saved ' + saved.sizeBytes + ' bytes to ' + saved.uri);
      savedUri = saved.uri;
      return Promise.all([probe.getDurationSeconds(saved.uri, null), probe.getDurationSeconds(playlist, null)]);
    })
    .then(function (seconds) {
      console.log('media: the MP4 lasts ' + seconds[0] + ' s, the playlist ' + seconds[1] + ' s');
      if (!(seconds[0] > 0) || !near(seconds[0], seconds[1], 0.1)) throw new Error('the two lengths differ');
      mp4Seconds = seconds[0];
      return trim.trimMp4(savedUri, 1000, 3500, '演示 clip');
    })
    .then(function (clip) {
      DemoMedia.clipUri = clip.cacheUri;
      console.log('media: clip ' + clip.fileName + ' of ' + clip.durationMs + ' ms, ' + clip.sizeBytes + ' bytes');
      return probe.getDurationSeconds(clip.cacheUri, null);
    })
    .then(function (clipSeconds) {
      console.log('media: the clip lasts ' + clipSeconds + ' s');
      // Passthrough starts at the keyframe before 1.0 s; the demo has one every 2 s.
      if (!near(clipSeconds, 2.5, 2.0) || clipSeconds > mp4Seconds) throw new Error('the clip has the wrong length');
      var second = downloader.downloadToMp4('demo-cancel', playlist, '', null);
      downloader.cancelDownload('demo-cancel');
      return second.then(function () { throw new Error('the cancelled download resolved'); }, function (error) {
        console.log('media: the second download: ' + error.code + ' ' + error.message);
      });
    })
    .then(function () { finish(); }, finish);
}, { timeoutMs: 60000 });
