// The host's own JavaScript, run before any bundle. ES5: the bundles and
// this prelude run on Duktape. It is a function of the native functions and
// the global object that installs the globals and answers the hooks the
// event loop calls.
(function (native, global) {
  'use strict';

  function hide(object, name, value) {
    Object.defineProperty(object, name, { value: value, enumerable: false, writable: false, configurable: false });
  }

  function toArray(args) {
    return Array.prototype.slice.call(args);
  }

  // Natives answer their error instead of throwing it themselves.
  function check(result) {
    if (result instanceof Error) throw result;
    return result;
  }

  // ---- Promise, over the native core: then, settling and the job queue ----
  function Promise(executor) {
    if (!(this instanceof Promise)) throw new TypeError('Promise must be called with new');
    if (typeof executor !== 'function') throw new TypeError('Promise resolver is not a function');
    native.initPromise(this);
    var resolving = resolvingFunctions(this);
    try {
      executor(resolving.resolve, resolving.reject);
    } catch (error) {
      resolving.reject(error);
    }
  }

  // A resolve and reject pair of which only the first call counts.
  function resolvingFunctions(promise) {
    var done = false;
    return {
      resolve: function (value) {
        if (done) return;
        done = true;
        native.resolvePromise(promise, value);
      },
      reject: function (reason) {
        if (done) return;
        done = true;
        native.rejectPromise(promise, reason);
      }
    };
  }

  // The job the core runs to adopt the state of a thenable.
  function adoptThenable(promise, thenable, then) {
    var resolving = resolvingFunctions(promise);
    try {
      then.call(thenable, resolving.resolve, resolving.reject);
    } catch (error) {
      resolving.reject(error);
    }
  }

  // A rejection no handler took by the time the microtasks drained.
  function reportRejection(reason) {
    var shown = reason instanceof Error && reason.stack ? reason.stack : describe(reason);
    native.print(2, 'Possible unhandled promise rejection: ' + shown);
  }

  Promise.prototype.then = native.promiseThen;

  Promise.prototype['catch'] = function (onRejected) {
    return this.then(undefined, onRejected);
  };

  Promise.resolve = function (value) {
    if (value instanceof Promise && value.constructor === Promise) return value;
    var promise = native.pendingPromise();
    native.resolvePromise(promise, value);
    return promise;
  };

  Promise.reject = function (reason) {
    var promise = native.pendingPromise();
    native.rejectPromise(promise, reason);
    return promise;
  };

  Promise.all = function (values) {
    return new Promise(function (resolve, reject) {
      var items = toArray(values);
      var results = new Array(items.length);
      var remaining = items.length;
      if (remaining === 0) {
        resolve(results);
        return;
      }
      items.forEach(function (item, index) {
        Promise.resolve(item).then(function (value) {
          results[index] = value;
          if (--remaining === 0) resolve(results);
        }, reject);
      });
    });
  };

  native.usePromises(Promise.prototype, adoptThenable, reportRejection);
  global.Promise = Promise;

  // ---- console: one line per call ----
  function describe(value) {
    if (typeof value === 'string') return value;
    if (value === null || typeof value !== 'object' || value instanceof Error) return String(value);
    try {
      var json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (error) {
      return String(value);
    }
  }

  // A value as a bundle author reads it in a message: texts quoted.
  function show(value) {
    return typeof value === 'string' ? JSON.stringify(value) : describe(value);
  }

  function printer(level) {
    return function () {
      native.print(level, toArray(arguments).map(describe).join(' '));
    };
  }

  global.console = { log: printer(0), warn: printer(1), error: printer(2) };

  // ---- timers ----
  var timers = Object.create(null);
  var nextTimer = 1;

  global.setTimeout = function (callback, delay) {
    if (typeof callback !== 'function') throw new TypeError('setTimeout expects a function');
    var args = toArray(arguments).slice(2);
    var id = nextTimer++;
    timers[id] = function () { callback.apply(undefined, args); };
    native.setTimer(id, Number(delay) || 0);
    return id;
  };

  global.clearTimeout = function (id) {
    delete timers[id];
  };

  function fireTimer(id) {
    var timer = timers[id];
    if (!timer) return;
    delete timers[id];
    timer();
  }

  // ---- native modules ----
  function nativeModule(description) {
    var module = {};
    description.methods.forEach(function (method) {
      module[method.name] = native.method(method.id);
    });
    if (description.emitter) {
      hide(module, '_eventModuleName', description.name);
      hide(module, 'addListener', function (eventName) {
        check(native.addListener(description.name, String(eventName)));
      });
      hide(module, 'removeListeners', function (count) {
        check(native.removeListeners(description.name, Number(count)));
      });
    }
    return module;
  }

  var nativeModules = {};
  native.moduleTable().forEach(function (description) {
    nativeModules[description.name] = nativeModule(description);
  });
  global.NativeModules = nativeModules;

  // ---- events: listeners by module, then by event name ----
  var listeners = Object.create(null);

  // The host keeps the array it is answered for good: it is never replaced.
  function listenersOf(moduleName, eventName) {
    var byEvent = listeners[moduleName] || (listeners[moduleName] = Object.create(null));
    return byEvent[eventName] || (byEvent[eventName] = []);
  }

  function NativeEventEmitter(module) {
    if (module === undefined || module === null) {
      throw new Error('`new NativeEventEmitter()` requires a non-null argument.');
    }
    if (!module._eventModuleName) {
      throw new TypeError('`new NativeEventEmitter()` requires a native module that sends events');
    }
    hide(this, '_module', module);
  }

  NativeEventEmitter.prototype.addListener = function (eventName, listener, context) {
    if (typeof listener !== 'function') throw new TypeError('addListener expects a function');
    var module = this._module;
    module.addListener(eventName);
    var entry = { listener: listener, context: context };
    var list = listenersOf(module._eventModuleName, String(eventName));
    list.push(entry);
    var removed = false;
    return {
      remove: function () {
        if (removed) return;
        removed = true;
        list.splice(list.indexOf(entry), 1);
        module.removeListeners(1);
      }
    };
  };

  global.NativeEventEmitter = NativeEventEmitter;

  function emit(list, body) {
    if (list.length === 1) {
      list[0].listener.call(list[0].context, body);
      return;
    }
    // A listener may remove others; those removed are not called.
    var entries = list.slice();
    for (var i = 0; i < entries.length; i++) {
      if (list.indexOf(entries[i]) >= 0) entries[i].listener.call(entries[i].context, body);
    }
  }

  // ---- views ----
  global.UIManager = {
    createView: function (viewName, props) {
      return check(native.createView(String(viewName), props || {}));
    },
    updateView: function (tag, props) {
      check(native.updateView(Number(tag), props || {}));
    },
    addToRootView: function (tag) {
      check(native.addToRootView(Number(tag)));
    },
    removeView: function (tag) {
      check(native.removeView(Number(tag)));
    },
    getConstants: function (viewName) {
      return check(native.getConstants(String(viewName)));
    }
  };

  // ---- application ----
  var components = Object.create(null);

  global.AppRegistry = {
    registerComponent: function (appKey, componentProvider) {
      if (typeof componentProvider !== 'function') throw new TypeError('registerComponent expects a function');
      components[appKey] = componentProvider;
      return appKey;
    },
    runApplication: function (appKey, parameters) {
      var provider = components[appKey];
      if (!provider) throw new Error('Application ' + appKey + ' has not been registered.');
      var component = provider();
      var props = {};
      var initialProps = (parameters && parameters.initialProps) || {};
      Object.keys(initialProps).forEach(function (key) { props[key] = initialProps[key]; });
      props.rootTag = parameters ? parameters.rootTag : undefined;
      component(props);
    }
  };

  function isExitStatus(status) {
    return typeof status === 'number' && status % 1 === 0 && status >= 0 && status <= 255;
  }

  // Ends the script where it stands; the host shuts down. A status the
  // process cannot end with would be cut to its low byte, 256 to success.
  global.HostApplication = {
    exit: function (status) {
      if (!isExitStatus(status)) {
        native.print(2, 'HostApplication.exit: the status ' + show(status) +
                        ' is not an integer from 0 to 255; the app ends with status 1');
        status = 1;
      }
      native.exit(status);
      throw new Error('the host is exiting');
    }
  };

  // In the order the host keeps them.
  return [
    fireTimer,
    listenersOf,
    emit,
    function (appKey, parameters) {
      global.AppRegistry.runApplication(appKey, parameters);
    }
  ];
})
