// A video meeting against the engine: preview, room, publish, play, destroy.
// The engine answers room, publish and play with state events, printed here.
Demo.step('rtc: video meeting', function (done) {
  var rtc = NativeModules.TalvixRtc;
  var emitter = new NativeEventEmitter(rtc);
  var streamId = 'demo-stream';
  var eventNames = ['roomStateUpdate', 'roomStreamUpdate', 'publisherStateUpdate', 'playerStateUpdate',
                    'publisherFirstFrame', 'playerFirstFrame', 'videoSizeChanged', 'debugError'];
  var subscriptions = [];
  var seen = {};
  var playing = false;
  var finished = false;

  function fail(error) {
    if (finished) return;
    finished = true;
    subscriptions.forEach(function (s) { s.remove(); });
    console.log('rtc: failed: ' + (error && error.message ? error.message : String(error)));
    done(error);
  }

  function destroyWhenAnswered() {
    var answered = seen.roomStateUpdate === 2 && seen.publisherStateUpdate === 2 && seen.playerStateUpdate === 2;
    if (finished || !playing || !answered) return;
    finished = true;
    rtc.destroyEngine().then(function (destroyed) {
      console.log('rtc: engine destroyed: ' + destroyed);
      subscriptions.forEach(function (s) { s.remove(); });
      done();
    }, fail);
  }

  eventNames.forEach(function (name) {
    subscriptions.push(emitter.addListener('TalvixRtc:' + name, function (body) {
      console.log('rtc: event ' + name + ' ' + JSON.stringify(body));
      if (body && typeof body.state === 'number') seen[name] = body.state;
      destroyWhenAnswered();
    }));
  });

  var preview = UIManager.createView('TalvixVideoView', {streamRole: 'local', viewMode: 'fill'});
  UIManager.addToRootView(preview);
  var remote = UIManager.createView('TalvixVideoView', {streamRole: 'remote', streamId: streamId});
  UIManager.addToRootView(remote);

  // Any app id and a sign that is no credential: the engine here is not the service's.
  rtc.createEngine(1, 'demo-sign-not-a-credential', 3)
    .then(function () { console.log('rtc: engine created'); return rtc.startPreview(true); })
    .then(function () { console.log('rtc: preview on view ' + preview); return rtc.loginRoom('demo-room', 'demo-user', 'Demo'); })
    .then(function () { return rtc.startPublishingStream(streamId); })
    .then(function () { return rtc.startPlayingStream(streamId); })
    .then(function () {
      console.log('rtc: publishing and playing ' + streamId + ' on view ' + remote);
      playing = true;
      destroyWhenAnswered();
    }, fail);
});
